#pragma once
// The fixed texts of the synchronisation's fatal stops, shared by its phases.
#include "core/fatal_error.hpp"

namespace talvio::sync {

inline constexpr const char* DOWNLOAD_FAILED = "Failed when downloading the file";
inline constexpr const char* PARENTS_FAILED = "Failed to create parent directories";
inline constexpr const char* CREATE_FAILED = "Failed to create file";
inline constexpr const char* WRITE_FAILED = "Failed to write the buffer";
inline constexpr const char* CHMOD_FAILED = "Failed to set the permission 755 to the file";
inline constexpr const char* REMOVE_FILE_FAILED = "Failed to remove the file";
inline constexpr const char* REMOVE_DIR_FAILED = "Failed to remove the directory";
inline constexpr const char* INVALID_LIST = "Invalid file list";

// A fatal stop with the description of an errno value.
[[noreturn]] inline void fail(const char* text, int err) { throw FatalError(text, errno_text(err)); }

}  // namespace talvio::sync
