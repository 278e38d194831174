#pragma once
// Writing one verified file into the software directory.
#include <string>
#include <string_view>

namespace talvio::sync {

// Writes `bytes` as the file at the listed `path` (already checked by read_entry) under
// `software_dir`, with mode 755, creating the parent directories that are missing (0777
// before the mask). The content goes to a temporary file beside the target and is renamed
// over it, so an interrupted run never leaves a half-written file under the final name;
// where the directory takes no new file, a writable target is truncated in place instead.
// Directories below the software directory are opened without following links, and a link
// at the target is replaced, never written through. Stops with "Failed to create parent
// directories", "Failed to create file", "Failed to write the buffer" or "Failed to set the
// permission 755 to the file".
void store_file(const std::string& software_dir, const std::string& path, std::string_view bytes);

}  // namespace talvio::sync
