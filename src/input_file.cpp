// Input files read whole, with a size limit per kind of file.
#include "input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <utility>

#include "file_descriptor.hpp"

namespace velk {
namespace {

// Bytes asked of a non-regular file per read.
constexpr std::size_t kStep = std::size_t{1} << 16;

// One read(2) into `dst`, retried on EINTR: the byte count, or -1 with errno set.
ssize_t read_some(int fd, void* dst, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, dst, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// An input file opened for reading, with what fstat says of it.
struct OpenedFile {
    FileDescriptor fd;
    struct stat st {};

    bool regular_within(std::uint64_t limit) const {
        return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit;
    }
};

Expected<void, IoError> open_input(const std::filesystem::path& path, OpenedFile& file) {
    file.fd = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd.get() < 0) return Unexpected(IoError::from_errno(errno));
    if (::fstat(file.fd.get(), &file.st) != 0) return Unexpected(IoError::from_errno(errno));
    return {};
}

// Reads an opened file into `out` (a std::string or a byte vector). A regular
// file gets one allocation of its size; bytes beyond that size (a file that grew)
// and every other kind of file are read in steps of at most kStep, asking for no
// more than one byte past the limit. Steps that outgrow the first allocation
// reserve the limit once, so the buffer never grows by copying: at most the
// limit plus one step is held, whatever the input delivers.
template <class Buffer>
Expected<void, IoError> read_into(const std::filesystem::path& path, const OpenedFile& file,
                                  std::uint64_t limit, Buffer& out) {
    const int fd = file.fd.get();
    std::size_t used = 0;
    if (S_ISREG(file.st.st_mode) && file.st.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(file.st.st_size);
        if (size > limit) return Unexpected(file_too_large(path, limit));
        out.resize(static_cast<std::size_t>(size));
        while (used < out.size()) {
            const ssize_t got = read_some(fd, out.data() + used, out.size() - used);
            if (got < 0) return Unexpected(IoError::from_errno(errno));
            if (got == 0) break;  // the file shrank since fstat
            used += static_cast<std::size_t>(got);
        }
        if (used < out.size()) {
            out.resize(used);
            return {};
        }
    }

    char step[kStep];
    for (;;) {
        const std::uint64_t room = limit + 1 - used;  // used <= limit here
        const std::size_t want = room < kStep ? static_cast<std::size_t>(room) : kStep;
        const ssize_t got = read_some(fd, step, want);
        if (got < 0) return Unexpected(IoError::from_errno(errno));
        if (got == 0) return {};
        if (static_cast<std::uint64_t>(got) > limit - used) {
            return Unexpected(file_too_large(path, limit));
        }
        if (used + static_cast<std::size_t>(got) > out.capacity() && used > 0) {
            out.reserve(static_cast<std::size_t>(limit));
        }
        out.insert(out.end(), step, step + got);
        used += static_cast<std::size_t>(got);
    }
}

// Up to `n` bytes from the start of an opened file, without moving its offset;
// fewer only when the file is shorter.
Expected<std::vector<std::uint8_t>, IoError> read_start(const OpenedFile& file, std::size_t n) {
    std::vector<std::uint8_t> start(n);
    std::size_t used = 0;
    while (used < n) {
        const ssize_t got =
            ::pread(file.fd.get(), start.data() + used, n - used, static_cast<off_t>(used));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Unexpected(IoError::from_errno(errno));
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    start.resize(used);
    return start;
}

}  // namespace

IoError file_too_large(const std::filesystem::path& path, std::uint64_t limit) {
    return IoError{std::nullopt, "FileTooLarge",
                   "file exceeds the limit of " + std::to_string(limit) + " bytes"}
        .with_path(path);
}

Expected<std::string, IoError> read_input_file(const std::filesystem::path& path,
                                               std::uint64_t limit) {
    return unless_out_of_memory(
        [&]() -> Expected<std::string, IoError> {
            std::string out;
            OpenedFile file;
            auto read = open_input(path, file);
            if (read) read = read_into(path, file, limit, out);
            if (!read) return Unexpected(std::move(read).error().with_path(path));
            return out;
        },
        [&] { return Unexpected(IoError::out_of_memory().with_path(path)); });
}

Expected<std::vector<std::uint8_t>, RunError> read_input_bytes(const std::filesystem::path& path,
                                                               std::uint64_t limit,
                                                               const StartCheck& check) {
    const auto io_error = [&](IoError e) {
        return Unexpected(RunError(std::move(e).with_path(path)));
    };
    return unless_out_of_memory(
        [&]() -> Expected<std::vector<std::uint8_t>, RunError> {
            std::vector<std::uint8_t> out;
            OpenedFile file;
            if (auto opened = open_input(path, file); !opened) return io_error(opened.error());
            if (file.regular_within(limit)) {
                auto start = read_start(file, check.bytes);
                if (!start) return io_error(start.error());
                const auto size = static_cast<std::uint64_t>(file.st.st_size);
                auto refused = check.refuse(*start, size);
                if (refused) return Unexpected(std::move(*refused));
            }
            if (auto read = read_into(path, file, limit, out); !read) return io_error(read.error());
            return out;
        },
        [&] { return io_error(IoError::out_of_memory()); });
}

}  // namespace velk
