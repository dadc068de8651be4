// final_messages.h: the texts and captions of the final messages that end every update, one per
// outcome, for the places that report them and for a display that tells the outcomes apart.
#pragma once

inline constexpr char MESSAGE_UPDATE_END[] = "Update END!!!";
inline constexpr char MESSAGE_CONNECTION_FAILURE[] = "Connection Failure...";
inline constexpr char MESSAGE_WRONG_MODEL[] = "Please Check Model Number!!!";
inline constexpr char MESSAGE_POWER_ERROR[] = "Power Error!!!";
inline constexpr char MESSAGE_DATA_RECEIVE_ERROR[] = "Data Receive Error!!!";

// The success message's caption is one blank; every failure's is "ERROR".
inline constexpr char CAPTION_SUCCESS[] = " ";
inline constexpr char CAPTION_FAILURE[] = "ERROR";
