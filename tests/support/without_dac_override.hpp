#pragma once
// Without CAP_DAC_OVERRIDE even root is refused a read-only file or directory, as a user
// would be (and, asked for, without CAP_DAC_READ_SEARCH, a directory it may not search).
// Capabilities belong to the thread: what runs on this one is refused, for a scope.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace talvio::test {

class WithoutDacOverride {
 public:
  explicit WithoutDacOverride(bool nor_read_search = false) {
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget");
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    if (nor_read_search) reduced[0].effective &= ~(1u << CAP_DAC_READ_SEARCH);
    if (::syscall(SYS_capset, &header_, reduced) != 0) throw std::runtime_error("capset");
  }
  ~WithoutDacOverride() { ::syscall(SYS_capset, &header_, saved_); }
  WithoutDacOverride(const WithoutDacOverride&) = delete;
  WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
};

}  // namespace talvio::test
