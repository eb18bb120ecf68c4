// The output directory, the per-channel output files and their progress lines.
#include "output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "json.hpp"
#include "text.hpp"

namespace velk {
namespace {

Unexpected<RunError> io_failure(int err, const std::filesystem::path& path) {
    return Unexpected<RunError>(RunError(IoError::from_errno(err).with_path(path)));
}

// The directory `name` names in `at` (a directory), every link followed, opened
// only to find things in it and to tell where it is.
FileDescriptor open_directory(int at, const char* name) {
    return FileDescriptor(::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the open directory `dir` is the directory `top` or lies below it: going
// up through ".." from it meets `top` before the root. Where a step up cannot
// be taken, nothing tells that it does.
bool lies_within(int dir, const struct stat& top) {
    struct stat here {};
    if (::fstat(dir, &here) != 0) return false;
    FileDescriptor up;
    for (int at = dir; !same_file(here, top);) {
        FileDescriptor parent = open_directory(at, "..");
        struct stat above {};
        if (!parent.is_open() || ::fstat(parent.get(), &above) != 0) return false;
        if (same_file(above, here)) return false;  // the root
        up = std::move(parent);
        at = up.get();
        here = above;
    }
    return true;
}

// An open file that is written in pieces: every byte of each piece (continuing
// short writes), then closed. Any failure, of the close too, is an Io error
// naming the file; a file already created stays.
class OutputFile {
public:
    explicit OutputFile(std::filesystem::path path) : path_(std::move(path)) {}

    // Creates or truncates the file `name` in the channel's directory. Only a
    // regular file is written: whatever else is found under the name (a FIFO,
    // which would wait for a reader, a device, a socket) ends the run at once
    // with "not a regular file". The open does not wait, and the kind checked is
    // that of what was opened, so nothing can swap the name in between.
    Expected<void, RunError> open(const ChannelFiles& files, const std::string& name) {
        // The file is made in its directory, by its name there; the kernel
        // refuses a path of PATH_MAX bytes or more before it looks at it, so such
        // a path is refused as opening it whole would refuse it.
        if (path_.native().size() >= PATH_MAX) return io_failure(ENAMETOOLONG, path_);
        if (!files.directory.is_open()) return io_failure(files.unreached, path_);
        fd_ = FileDescriptor(
            ::openat(files.directory.get(), name.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
        // ENXIO: a FIFO without a reader, a socket, or a device without its driver.
        if (!fd_.is_open() && errno == ENXIO) return not_regular();
        if (!fd_.is_open()) return io_failure(errno, path_);
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return io_failure(errno, path_);
        if (!S_ISREG(st.st_mode)) return not_regular();
        const int flags = ::fcntl(fd_.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            return io_failure(errno, path_);
        return {};
    }

    // A file-size limit shows as EFBIG here, since the process ignores SIGXFSZ.
    Expected<void, RunError> write(std::span<const std::byte> bytes) {
        while (!bytes.empty()) {
            const std::size_t piece = std::min<std::size_t>(bytes.size(), 1u << 30);
            const ssize_t written = ::write(fd_.get(), bytes.data(), piece);
            if (written < 0) {
                if (errno == EINTR) continue;
                return io_failure(errno, path_);
            }
            if (written == 0) {
                return Unexpected<RunError>(RunError(
                    IoError{std::nullopt, "WriteZero", "failed to write whole buffer"}.with_path(
                        path_)));
            }
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
        return {};
    }

    Expected<void, RunError> close() {
        // Linux releases the descriptor even when close reports an error, so it is
        // not retried.
        if (::close(fd_.release()) != 0) return io_failure(errno, path_);
        return {};
    }

private:
    Unexpected<RunError> not_regular() const {
        return Unexpected<RunError>(RunError(IoError::not_a_regular_file().with_path(path_)));
    }

    std::filesystem::path path_;
    FileDescriptor fd_;
};

Expected<void, RunError> print_written(std::ostream& out, const std::filesystem::path& path) {
    return print_progress_line(out, "\tWritten: " + path_text(path));
}

// The samples as 8 x n little-endian bytes, written chunk by chunk as they are
// handed out; then the file's line.
Expected<void, RunError> write_sample_file(const ChannelFiles& files, const SampleChunks& samples,
                                           std::ostream& out) {
    OutputFile file(files.samples_path);
    VELK_TRY_VOID(file.open(files, files.samples_name));
    std::vector<std::byte> swapped;
    for (auto chunk = samples(); !chunk.empty(); chunk = samples()) {
        std::span<const std::byte> bytes;
        if constexpr (std::endian::native == std::endian::little) {
            // The samples' storage already is the file's byte sequence.
            bytes = std::as_bytes(chunk);
        } else {
            swapped.resize(chunk.size() * 8);
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                const auto bits = std::bit_cast<std::uint64_t>(chunk[i]);
                for (int b = 0; b < 8; ++b) {
                    swapped[8 * i + b] = static_cast<std::byte>(bits >> (8 * b));
                }
            }
            bytes = swapped;
        }
        VELK_TRY_VOID(file.write(bytes));
    }
    VELK_TRY_VOID(file.close());
    return print_written(out, files.samples_path);
}

// The description, built and turned into text in full, then written in one
// piece; then the file's line.
Expected<void, RunError> write_description_file(const ChannelFiles& files, const Module& module,
                                                std::vector<CaptureRecord> captures,
                                                std::ostream& out) {
    VELK_TRY(const std::string text,
             unless_out_of_memory(
                 [&]() -> Expected<std::string, RunError> {
                     const JsonTree description = channel_description(module, std::move(captures));
                     return write_pretty_json(*description);
                 },
                 [] {
                     return Unexpected<RunError>(
                         RunError::message("Out of memory while describing the channel"));
                 }));
    OutputFile file(files.description_path);
    VELK_TRY_VOID(file.open(files, files.description_name));
    VELK_TRY_VOID(file.write(std::as_bytes(std::span(text))));
    VELK_TRY_VOID(file.close());
    return print_written(out, files.description_path);
}

}  // namespace

Expected<void, RunError> create_output_directory(const std::filesystem::path& dir) {
    // Each level is made in turn, so that a failure names the level it is about.
    // mkdir reports a level that exists before any permission or read-only
    // check, so the levels above an existing directory cost one call each.
    std::filesystem::path level;
    bool other_kind = false;  // `level` exists and is not a directory
    for (const auto& part : dir) {
        if (part.empty()) continue;  // after a trailing separator
        level /= part;
        if (::mkdir(level.c_str(), 0777) == 0) {
            other_kind = false;
            continue;
        }
        const int err = errno;
        if (err != EEXIST) return io_failure(err, level);
        // Below something that is not a directory the next level fails with
        // NotADirectory; only the last level is reported for itself.
        std::error_code ec;
        other_kind = !std::filesystem::is_directory(level, ec);
    }
    if (other_kind) return io_failure(EEXIST, level);
    return {};
}

Expected<void, RunError> print_progress_line(std::ostream& out, std::string_view line) {
    // The stream reports only that it failed; the reason is the errno of the
    // write that failed under it.
    errno = 0;
    out << line << '\n';
    out.flush();
    if (out) return {};
    const int err = errno != 0 ? errno : EIO;
    return Unexpected<RunError>(RunError::message("Failed to write standard output: " +
                                                  IoError::from_errno(err).display()));
}

Expected<ChannelFiles, RunError> locate_channel_files(const std::filesystem::path& output,
                                                      const std::string& channel) {
    const auto outside = [&] {
        return Unexpected<RunError>(RunError::message(
            "Channel '" + channel + "' would write its files outside the output directory"));
    };
    // The suffix keeps the last component from being "." or "..", and is the
    // same for both files, so one name stands for both.
    const std::filesystem::path name(channel + ".f64");
    if (name.has_root_name() || name.has_root_directory()) return outside();
    std::size_t depth = 0;
    for (const auto& part : name) {
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            ++depth;
        } else if (depth == 0) {
            return outside();
        } else {
            --depth;
        }
    }

    ChannelFiles files;
    const std::string last = name.filename().native();
    const std::string stem = last.substr(0, last.size() - 4);  // without ".f64"
    files.samples_name = stem + ".f64";
    files.description_name = stem + ".json";
    files.samples_path = output / (channel + ".f64");
    files.description_path = output / (channel + ".json");

    // The directories of the name are followed one by one from the output
    // directory, as the kernel follows them: a link before a ".." is followed
    // first, so that "a/.." is the parent of where "a" leads, and each ".." must
    // land inside the output directory. The directory reached is the one the
    // files are made in, whatever the names lead to by then.
    const auto unreached = [&files](int err) {
        files.unreached = err;
        return std::move(files);
    };
    FileDescriptor dir = open_directory(AT_FDCWD, output.empty() ? "." : output.c_str());
    struct stat top {};
    if (!dir.is_open() || ::fstat(dir.get(), &top) != 0) return unreached(errno);
    for (const auto& part : name.parent_path()) {
        if (part.empty() || part == ".") continue;
        FileDescriptor next = open_directory(dir.get(), part.c_str());
        if (!next.is_open()) return unreached(errno);
        if (part == ".." && !lies_within(next.get(), top)) return outside();
        dir = std::move(next);
    }
    files.directory = std::move(dir);
    return files;
}

// Built inside its owner, so that a description cut short by running out of
// memory drops without allocating.
JsonTree channel_description(const Module& module, std::vector<CaptureRecord> captures) {
    JsonTree description(Json::object());
    auto& members = description->get_ref<Json::object_t&>();
    for (const auto& [name, value] : module.settings) members.insert_or_assign(name, *value);
    if (!captures.empty()) {
        auto& entries = members.insert_or_assign("captures", Json::array())
                            .first->second.get_ref<Json::array_t&>();
        entries.reserve(captures.size());
        for (CaptureRecord& record : captures) {
            auto& entry = entries.emplace_back(Json::array()).get_ref<Json::array_t&>();
            entry.reserve(2);
            entry.push_back(json_float_or_null(record.time));
            auto& named = entry.emplace_back(Json::array()).get_ref<Json::array_t&>();
            named.reserve(2);
            named.emplace_back(std::move(record.name));
            named.push_back(std::move(*record.value));
        }
    }
    return description;
}

Expected<void, RunError> write_channel_outputs(const ChannelFiles& files, const Module& module,
                                               std::vector<CaptureRecord> captures,
                                               const SampleChunks& samples, std::ostream& out) {
    VELK_TRY_VOID(write_sample_file(files, samples, out));
    return write_description_file(files, module, std::move(captures), out);
}

}  // namespace velk
