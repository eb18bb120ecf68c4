// Input files read whole with a size limit: regular files, pipes, errors.
#include "input_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

class InputFile : public TempDirTest {};

// The bytes of a file read as a program file is, with a look at its start that
// refuses nothing.
Expected<std::vector<std::uint8_t>, RunError> read_bytes(const fs::path& path,
                                                         std::uint64_t limit) {
    const StartCheck nothing_refused{
        6, [](std::span<const std::uint8_t>, std::uint64_t) { return std::optional<RunError>(); }};
    return read_input_bytes(path, limit, nothing_refused);
}

TEST_F(InputFile, RegularFilesUpToTheLimitAreReadWhole) {
    const std::string content = std::string("VELK\0\x03", 6) + std::string(100, '\xff');
    const struct {
        std::string content;
        std::uint64_t limit;
    } cases[] = {{"", 0}, {"", 10}, {content, content.size()}, {content, 1 << 20}};
    for (const auto& c : cases) {
        const fs::path path = write("f", c.content);
        auto text = read_input_file(path, c.limit);
        ASSERT_TRUE(text.has_value()) << text.error().debug();
        EXPECT_EQ(*text, c.content);
        auto bytes = read_bytes(path, c.limit);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.content);
    }
}

TEST_F(InputFile, BeyondTheLimitIsAnErrorNamingPathAndLimit) {
    const fs::path path = write("big.velk", std::string(11, 'x'));
    for (std::uint64_t limit : {0u, 1u, 10u}) {
        auto read = read_input_file(path, limit);
        ASSERT_FALSE(read.has_value()) << limit;
        EXPECT_EQ(read.error().debug(),
                  "Custom { kind: FileTooLarge, error: \"file exceeds the limit of " +
                      std::to_string(limit) + " bytes\", path: \"" + path.string() + "\" }");
        EXPECT_EQ(read.error().display(),
                  "file exceeds the limit of " + std::to_string(limit) + " bytes");
    }
}

// A pipe delivers more than the limit: the reader takes exactly one byte past
// the limit and leaves the rest unread; a pipe within the limit is read to its
// end.
TEST_F(InputFile, PipesAreReadInStepsAndStoppedOneBytePastTheLimit) {
    const struct {
        std::size_t written;
        std::uint64_t limit;
        bool ok;
    } cases[] = {{50000, 1000, false}, {50000, 0, false}, {1000, 999, false},
                 {1000, 1000, true},   {0, 0, true},      {3000, 70000, true}};
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const std::string data(c.written, 'z');
        ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(fds[1]);
        const fs::path path = "/proc/self/fd/" + std::to_string(fds[0]);
        auto read = read_bytes(path, c.limit);
        EXPECT_EQ(read.has_value(), c.ok) << c.written << " " << c.limit;
        if (read) {
            EXPECT_EQ(read->size(), c.written);
        } else {
            EXPECT_EQ(read.error().io()->kind, "FileTooLarge");
        }
        // What the reader left in the pipe.
        std::vector<char> rest(c.written + 1);
        const ssize_t left = ::read(fds[0], rest.data(), rest.size());
        ::close(fds[0]);
        const std::size_t taken = c.written - static_cast<std::size_t>(left);
        EXPECT_EQ(taken, c.ok ? c.written : c.limit + 1) << c.written << " " << c.limit;
    }
}

TEST_F(InputFile, SystemErrorsCarryThePath) {
    const struct {
        fs::path path;
        std::string debug;
    } cases[] = {
        {dir_ / "missing", "Os { code: 2, kind: NotFound, message: \"No such file or directory\""},
        {dir_, "Os { code: 21, kind: IsADirectory, message: \"Is a directory\""},
    };
    for (const auto& c : cases) {
        auto read = read_input_file(c.path, 100);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().debug(), c.debug + ", path: \"" + c.path.string() + "\" }");
        EXPECT_EQ(read.error().path, c.path.string());
    }
}

// A regular file within its limit is looked at from its first bytes before the
// rest is read; a refusal is the result. Other kinds of file, and a file over
// its limit, are read as without the check.
TEST_F(InputFile, StartCheckSeesTheFirstBytesOfARegularFile) {
    const std::string program = std::string("VELK\0\x03", 6) + std::string(94, 'x');
    const std::string first = program.substr(0, 6);
    const std::string too_large =
        "Custom { kind: FileTooLarge, error: \"file exceeds the limit of "
        "99 bytes\", path: \"" +
        (dir_ / "f").string() + "\" }";
    const struct {
        const char* what;
        std::string content;
        bool pipe;  // handed through a pipe, not a regular file
        std::uint64_t limit;
        bool refuse;
        std::optional<std::string> seen;  // the start handed to the check, if it was called
        std::string result;               // the error's debug form; empty: the content is read
    } cases[] = {
        {"refused", program, false, 1000, true, first, "\"refused at 100\""},
        {"accepted", program, false, 1000, false, first, ""},
        {"shorter than the start", "abc", false, 1000, true, "abc", "\"refused at 3\""},
        {"empty", "", false, 1000, true, "", "\"refused at 0\""},
        {"over the limit", program, false, 99, true, std::nullopt, too_large},
        {"pipe", program, true, 1000, true, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path path = write("f", c.content);
        int fds[2] = {-1, -1};
        if (c.pipe) {
            ASSERT_EQ(::pipe(fds), 0);
            ASSERT_EQ(::write(fds[1], c.content.data(), c.content.size()),
                      static_cast<ssize_t>(c.content.size()));
            ::close(fds[1]);
            path = "/proc/self/fd/" + std::to_string(fds[0]);
        }
        std::optional<std::string> seen;
        const StartCheck check{6,
                               [&](std::span<const std::uint8_t> start,
                                   std::uint64_t size) -> std::optional<RunError> {
                                   seen = std::string(start.begin(), start.end());
                                   if (!c.refuse) return std::nullopt;
                                   return RunError::message("refused at " + std::to_string(size));
                               }};
        auto read = read_input_bytes(path, c.limit, check);
        if (c.pipe) ::close(fds[0]);
        EXPECT_EQ(seen, c.seen);
        if (c.result.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error().debug();
            EXPECT_EQ(std::string(read->begin(), read->end()), c.content);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().debug(), c.result);
        }
    }
}

}  // namespace
}  // namespace velk
