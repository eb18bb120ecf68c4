// The output side of a run: the output directory, the per-channel files
// <channel>.f64 and <channel>.json, and the progress lines about them.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expected.hpp"
#include "file_descriptor.hpp"
#include "instruction.hpp"
#include "json.hpp"
#include "program.hpp"
#include "run_error.hpp"

namespace velk {

// Creates the output directory `dir` with every missing parent, level by level.
// An existing directory is accepted. A level that cannot be made is an Io error
// naming that level ("file/sub" below a regular file "file": NotADirectory); a
// last level that exists as something else is AlreadyExists naming it.
Expected<void, RunError> create_output_directory(const std::filesystem::path& dir);

// Prints one progress line on `out` (standard output in a run), followed by a line
// end, and writes it out at once. A line that cannot be written is the Message
// error "Failed to write standard output: {}" with the system's reason, e.g.
// "Broken pipe (os error 32)".
Expected<void, RunError> print_progress_line(std::ostream& out, std::string_view line);

// Where the two files of a channel go: the directory that the channel's name
// leads to, held open from the check of the name until the files are made in it,
// and the files' names in it and their paths as they are printed.
struct ChannelFiles {
    // Not open when the name's directories could not be followed: `unreached` is
    // then the system's error number, which the first file reports.
    FileDescriptor directory;
    int unreached = 0;
    std::string samples_name;                // "<last component of the name>.f64"
    std::string description_name;            // "<last component of the name>.json"
    std::filesystem::path samples_path;      // the output path joined with "<channel>.f64"
    std::filesystem::path description_path;  // ... with "<channel>.json"
};

// Checks that the files of `channel` stay inside the output directory `output`
// and opens the directory they go into. The name with its ".f64" or ".json"
// suffix must be a relative path whose ".." components never climb above the
// directory ("a/b" and "a/../b" stay inside; "/tmp/x", "../x" and "a/../../x" do
// not), and each ".." must land inside the directory when the links before it
// are followed as the kernel follows them ("a/../y" leaves it when "a" is a link
// to another directory). A link reached without ".." is followed wherever it
// leads. Otherwise a Message error naming the channel: "Channel '{}' would write
// its files outside the output directory". A directory of the name that cannot
// be followed (missing, not a directory) is no error here: the file that would
// be made there reports it, as opening it by its path would.
Expected<ChannelFiles, RunError> locate_channel_files(const std::filesystem::path& output,
                                                      const std::string& channel);

// A channel's samples in order, one chunk per call; an empty chunk ends them.
using SampleChunks = std::function<std::span<const double>()>;

// Writes both files of a channel into the directory that `files` holds, printing
// "\tWritten: {}" on `out` after each complete file: first the samples, as
// `samples` hands them out, then the description of the module's settings and
// the `captures`. Every I/O error names its file; a file is complete once it is
// closed. Only regular files are written ("not a regular file" for anything else
// under the name). Running out of memory while the description is built is the
// Message error "Out of memory while describing the channel".
Expected<void, RunError> write_channel_outputs(const ChannelFiles& files, const Module& module,
                                               std::vector<CaptureRecord> captures,
                                               const SampleChunks& samples, std::ostream& out);

// The description object: the settings plus "captures" when there are any.
JsonTree channel_description(const Module& module, std::vector<CaptureRecord> captures);

}  // namespace velk
