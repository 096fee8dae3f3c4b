// The status and error codes of the front end: the layer's NTSTATUS and Win32 constants, plus
// the few the front end needs beyond them (true Windows values).
#pragma once

#include <cstdint>

#include "platform/winfsp/NtStatus.h"

namespace tovi::frontend {

using NtStatus = ::tovi::NTSTATUS;

// Answered for a failure whose errno has no Win32 row: never success.
inline constexpr NTSTATUS STATUS_UNEXPECTED_IO_ERROR = NtStatusValue(0xC00000E9);
inline constexpr NTSTATUS STATUS_INVALID_SECURITY_DESCR = NtStatusValue(0xC0000079);

}  // namespace tovi::frontend
