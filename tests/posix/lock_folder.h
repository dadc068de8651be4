// lock_folder.h: a scratch folder for the port layer's UUCP lock files, set for a whole test
// program, so that its tests never touch the system's lock folder. Each test program that opens
// ports includes it once; the folder and whatever is left in it go at the end.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "serial/port/port_lock_posix.h"

inline std::string &scratch_lock_folder() {
  static std::string folder;
  return folder;
}

// Removes every entry of a folder (no sub-folders expected), then the folder.
inline void remove_folder(const std::string &folder) {
  if (DIR *dir = opendir(folder.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") unlink((folder + "/" + name).c_str());
    }
    closedir(dir);
  }
  rmdir(folder.c_str());
}

inline pid_t &scratch_lock_folder_maker() {
  static pid_t pid = 0;
  return pid;
}

// For a test program that ends without its environment's tear-down (a death test's child, which
// runs the program again and exits from inside a test): the folder goes all the same.
inline void remove_scratch_lock_folder_at_exit() {
  if (getpid() == scratch_lock_folder_maker()) remove_folder(scratch_lock_folder());
}

struct ScratchLockFolder : ::testing::Environment {
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "port_locks_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_lock_folder() = pattern;
    scratch_lock_folder_maker() = getpid();
    std::atexit(remove_scratch_lock_folder_at_exit);
    set_port_lock_folder(pattern);
  }
  void TearDown() override {
    set_port_lock_folder("");
    remove_folder(scratch_lock_folder());
  }
};

inline ::testing::Environment *const scratch_lock_folder_environment =
    ::testing::AddGlobalTestEnvironment(new ScratchLockFolder);
