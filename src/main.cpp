// velk_vm: runs every configured channel's module of a VELK program and writes
// <channel>.f64 and <channel>.json per channel.
//
// The run is one straight line: command line, configuration, program, variable
// bindings, output directory, channels; for each channel the directory of its
// files, its module's run, then its samples rendered chunk by chunk as they are
// written, and its description. The first failing step ends the run with its
// RunError, printed once as "Error: " + its debug form (status 1).

#include <csignal>
#include <iostream>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binary.hpp"
#include "bindings.hpp"
#include "cli.hpp"
#include "config.hpp"
#include "expected.hpp"
#include "heap.hpp"
#include "output.hpp"
#include "run_error.hpp"
#include "text.hpp"
#include "vm.hpp"
#include "waveform.hpp"

namespace velk {
namespace {

// Runs one channel and writes its files: the samples as the renderer makes
// them, chunk by chunk, then the description. The renderer and the pulses go
// once the last chunk is handed out, before the description is built.
Expected<void, RunError> run_channel_into(const ChannelFiles& files, const Module& module,
                                          const ChannelConfig& channel,
                                          const VariableTable& variables) {
    VELK_TRY(ChannelResult result, run_channel(module, channel, variables));
    std::optional<ChunkRenderer> renderer(std::in_place, result.signal);
    const SampleChunks samples = [&]() -> std::span<const double> {
        if (!renderer) return {};
        const std::span<const double> chunk = renderer->next();
        if (chunk.empty()) {
            renderer.reset();
            result.signal = ChannelSignal();
        }
        return chunk;
    };
    return write_channel_outputs(files, module, std::move(result.captures), samples, std::cout);
}

Expected<void, RunError> run(const Args& args) {
    VELK_TRY(const Config config, load_config(args.config));
    VELK_TRY(LoadedProgram program, load_program_file(args.input));
    if (args.vars) {
        VELK_TRY_VOID(bind_variables(*args.vars, program.variables));
        VELK_TRY_VOID(print_progress_line(
            std::cout, "Loaded variable bindings from: " + path_text(*args.vars)));
    }
    VELK_TRY_VOID(create_output_directory(args.output));

    for (const auto& [name, channel] : config.channels) {
        const auto found = program.modules.find(name);
        if (found == program.modules.end()) {
            // A warning that cannot be written does not end the run, nor keeps
            // the error line of a later failure from being tried.
            std::cerr << "Warning: channel '" << name << "' not found in VELK\n";
            std::cerr.clear();
            continue;
        }
        // The files' directory is found before the channel runs, and they are
        // made in it whatever its names lead to by then.
        VELK_TRY(const ChannelFiles files, locate_channel_files(args.output, name));
        VELK_TRY_VOID(run_channel_into(files, found->second, channel, program.variables));
    }
    return {};
}

}  // namespace
}  // namespace velk

int main(int argc, char** argv) {
    // Output failures come back as errors: a reader of standard output that has
    // gone is EPIPE, and a file-size limit is EFBIG on the write that reaches it.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    velk::configure_heap();
    std::vector<std::string> arguments(argv, argv + argc);
    auto parsed = velk::parse_command_line(arguments);
    if (auto* exit = std::get_if<velk::CliExit>(&parsed)) {
        (exit->to_stdout ? std::cout : std::cerr) << exit->text << std::flush;
        return exit->status;
    }

    const velk::Expected<void, velk::RunError> outcome = velk::unless_out_of_memory(
        [&] { return velk::run(std::get<velk::Args>(parsed)); },
        [] { return velk::Unexpected(velk::RunError::message("Out of memory")); });
    if (!outcome) {
        std::cout.flush();
        std::cerr << "Error: " << outcome.error().debug() << '\n' << std::flush;
        return velk::kExitRunError;
    }
    return velk::kExitSuccess;
}
