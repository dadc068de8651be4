// resume_record_test.cpp: loading, storing and testing the resume record over the memory store,
// which keeps the registry's rules (a value missing or larger than its field fails the read).

#include "control/resume_record.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace {

// Checks how the record held in memory moves to and from a store that logs its calls. The tests
// seed store values, call load, store or clear, then compare the in-memory fields, the stored
// bytes or the order of calls. SetUp resets the process before it opens the store, and one table
// test calls it again so that no case inherits values. A load reads err, Last_type, model and dest
// in that order and stops at the first value it can't read.
struct ResumeRecordTest : ::testing::Test {
  void SetUp() override {
    reset_process();
    open_resume_store();
  }
  // The arguments go in load order, err, Last_type, model, dest, while a ResumeRecord initialiser
  // goes err, model, Last_type, dest; swapping the two middle ones still compiles.
  static void store_values(std::int32_t err, std::int32_t last_type, std::int32_t model, std::uint8_t dest) {
    memory_store_put_dword("err", err);
    memory_store_put_dword("Last_type", last_type);
    memory_store_put_dword("model", model);
    memory_store_put_binary("dest", {dest});
  }
  static std::vector<std::string> call_names(bool writes) {
    std::vector<std::string> names;
    for (const StoreCall &c : memory_store_calls())
      if (c.write == writes) names.push_back(c.name);
    return names;
  }
};

TEST_F(ResumeRecordTest, FirstStartFailsAtErrAndClearingCreatesFourZeroValues) {
  EXPECT_FALSE(load_resume_record());
  EXPECT_EQ(call_names(false), std::vector<std::string>{"err"});
  clear_resume_record();
  EXPECT_EQ(call_names(true), (std::vector<std::string>{"Last_type", "err", "model", "dest"}));
  const auto &values = memory_store_values();
  for (const char *name : {"err", "model", "Last_type"}) {
    ASSERT_TRUE(values.count(name)) << name;
    // Types 4 and 3 are the registry's REG_DWORD and REG_BINARY.
    EXPECT_EQ(values.at(name).type, 4u) << name;
    EXPECT_EQ(values.at(name).data, Bytes(4, 0)) << name;
  }
  EXPECT_EQ(values.at("dest").type, 3u);
  EXPECT_EQ(values.at("dest").data, Bytes{0});
}

// A store that writes its values in one file commits the four writes as one group: never fewer.
TEST_F(ResumeRecordTest, AStoreCommitsItsFourWritesAsOneGroup) {
  set_resume_record({50, 53, 0, 0x21});
  store_resume_record();
  EXPECT_EQ(memory_store_commits(), 1);
  EXPECT_EQ(memory_store_calls_at_last_commit(), 4u) << "the commit follows the four writes";
  clear_resume_record();
  EXPECT_EQ(memory_store_commits(), 2);
  EXPECT_EQ(memory_store_calls_at_last_commit(), 8u);
}

TEST_F(ResumeRecordTest, AStoredRecordRoundTrips) {
  set_resume_record({50, -3, 4, 0xC1});
  store_resume_record();
  // Zeroing the copy in memory makes sure the values compared below came from the load.
  set_resume_record({0, 0, 0, 0});
  ASSERT_TRUE(load_resume_record());
  const ResumeRecord r = resume_record();
  EXPECT_EQ(r.err, 50);
  EXPECT_EQ(r.model, -3);
  EXPECT_EQ(r.Last_type, 4);
  EXPECT_EQ(r.dest, 0xC1);
  EXPECT_EQ(call_names(false), (std::vector<std::string>{"err", "Last_type", "model", "dest"}));
}

TEST_F(ResumeRecordTest, LoadFailsOnAMissingOrOversizedValue) {
  struct Case {
    const char *what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"missing dest", [] { memory_store_values().erase("dest"); }},
      {"missing model", [] { memory_store_values().erase("model"); }},
      {"8-byte err", [] { memory_store_put_binary("err", Bytes(8, 0)); }},
      {"2-byte dest",
       [] {
         memory_store_put_binary("dest", {1, 2});
       }},
  };
  for (const Case &c : cases) {
    SetUp();
    // Start from a complete record that loads, so the one value the case spoils is the sole cause
    // of the failure.
    store_values(50, 0, '7', 1);
    c.arrange();
    EXPECT_FALSE(load_resume_record()) << c.what;
  }
}

TEST_F(ResumeRecordTest, FieldsReadBeforeAFailureKeepTheirNewValues) {
  store_values(50, 0, '5', 9);
  memory_store_values().erase("model");
  // Four distinct old values tell the fields already overwritten (err, Last_type) from those at
  // and behind the missing model, which stay at 2 and 4.
  set_resume_record({1, 2, 3, 4});
  EXPECT_FALSE(load_resume_record());
  const ResumeRecord r = resume_record();
  EXPECT_EQ(r.err, 50);
  EXPECT_EQ(r.Last_type, 0);
  EXPECT_EQ(r.model, 2) << "not read";
  EXPECT_EQ(r.dest, 4) << "not read";
}

TEST_F(ResumeRecordTest, AShorterValueFillsTheLowBytes) {
  store_values(0, 0, 0, 0);
  memory_store_put_binary("err", {0x32});
  // One stored byte 0x32 replaces only the low byte of 0x11223300, giving 0x11223332; the upper
  // three bytes keep what was in memory and the load still succeeds.
  set_resume_record({0x11223300, 0, 0, 0});
  ASSERT_TRUE(load_resume_record());
  EXPECT_EQ(resume_record().err, 0x11223332);
}

TEST_F(ResumeRecordTest, McuResumePendingComparesAllThirtyTwoBits) {
  struct Case {
    ResumeRecord record;
    bool pending;
  };
  // Pending needs err 50, Last_type 0 and model '3', '5' or '7'; dest plays no part. 0x137 has the
  // low byte of '7', 0x132 that of 50 and 0x100 that of 0, so comparing the low byte alone would
  // wrongly accept them.
  const Case cases[] = {
      {{50, '7', 0, 0}, true},    {{50, '7', 0, 0xFF}, true}, {{50, '5', 0, 3}, true},      {{50, '3', 0, 0}, true},
      {{50, 0x137, 0, 0}, false}, {{50, 0, 0, 0}, false},     {{49, '7', 0, 0}, false},     {{50, '4', 0, 0}, false},
      {{50, '5', 1, 0}, false},   {{50, '5', 2, 0}, false},   {{50, '5', 3, 0}, false},     {{50, '5', 4, 0}, false},
      {{50, '5', 5, 0}, false},   {{0, 0, 0, 0}, false},      {{50, '5', 0x100, 0}, false}, {{0x132, '5', 0, 0}, false},
  };
  for (const Case &c : cases) {
    store_values(c.record.err, c.record.Last_type, c.record.model, c.record.dest);
    ASSERT_TRUE(load_resume_record());
    EXPECT_EQ(mcu_resume_pending(), c.pending)
        << "err " << c.record.err << " model " << c.record.model << " Last_type " << c.record.Last_type;
    EXPECT_EQ(stored_resume_pending(), c.pending);
  }
}

TEST_F(ResumeRecordTest, WithoutAKeyNothingIsReadOrWritten) {
  reset_process();
  memory_store_fail_open(true);
  open_resume_store();
  EXPECT_EQ(resume_store_key(), NO_STORE_KEY);
  set_resume_record({50, '7', 0, 1});
  store_resume_record();
  EXPECT_TRUE(memory_store_values().empty());
  EXPECT_FALSE(load_resume_record());
  // The record in memory would count as pending by the table above, but with no key there is
  // nothing stored to resume.
  EXPECT_FALSE(stored_resume_pending());
}

TEST_F(ResumeRecordTest, StoresAfterCloseHaveNoEffect) {
  close_resume_store();
  EXPECT_EQ(resume_store_key(), NO_STORE_KEY);
  set_resume_record({50, '7', 0, 1});
  store_resume_record();
  EXPECT_TRUE(memory_store_values().empty());
}

}  // namespace
