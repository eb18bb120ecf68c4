// Reading an input file whole, with a size limit per kind of file.
//
// A regular file is read into one buffer of exactly its size; anything else (a
// FIFO, a character device such as /dev/zero) is read in bounded steps and
// stopped once it has delivered one byte more than its limit, into a buffer that
// is never larger than the limit (beyond its first step, the limit is reserved
// at once: address space, whose pages are used only as bytes arrive). A file
// larger than its limit is an error that names the limit, and every error
// carries the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "expected.hpp"
#include "run_error.hpp"

namespace velk {

// The largest VELK program file: 1 GiB. Offsets in the file are 32-bit, and the
// program's decoded form is bounded separately (kMaxDecodedBytes).
inline constexpr std::uint64_t kMaxProgramFileBytes = std::uint64_t{1} << 30;
// The largest channel configuration file: 16 MiB.
inline constexpr std::uint64_t kMaxConfigFileBytes = std::uint64_t{16} << 20;
// The largest variables file: 64 MiB. Its parsed tree can be tens of times the
// size of the text.
inline constexpr std::uint64_t kMaxVarsFileBytes = std::uint64_t{64} << 20;

// The error of a file beyond its limit:
// Custom { kind: FileTooLarge, error: "file exceeds the limit of {limit} bytes", path: "{path}" }
IoError file_too_large(const std::filesystem::path& path, std::uint64_t limit);

// Reads the file at `path` whole. Errors are the system's (open, stat, read),
// FileTooLarge, or OutOfMemory; each carries `path`.
Expected<std::string, IoError> read_input_file(const std::filesystem::path& path,
                                               std::uint64_t limit);

// A look at a regular file within its limit before the rest of it is read: its
// first `bytes` bytes (fewer only when the file is shorter) and its size. An
// error it gives is the result of the read, so a file of another kind costs its
// first bytes only.
struct StartCheck {
    std::size_t bytes = 0;
    std::function<std::optional<RunError>(std::span<const std::uint8_t> start, std::uint64_t size)>
        refuse;
};

// The same as bytes, with `check` looking at a regular file's start first. Other
// kinds of file (FIFOs, devices) are read as above, and the limit is checked
// first.
Expected<std::vector<std::uint8_t>, RunError> read_input_bytes(const std::filesystem::path& path,
                                                               std::uint64_t limit,
                                                               const StartCheck& check);

}  // namespace velk
