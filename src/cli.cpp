#include "cli.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <string_view>

#include <CLI/CLI.hpp>

namespace velk {
namespace {

// The command: its name (the program name when the process gives none) and
// about text.
constexpr const char* kCommandName = "velk-vm";
constexpr const char* kAbout = "VELK bytecode virtual machine";

struct OptionSpec {
    const char* id;          // the long name without "--"
    const char* short_name;  // "-i", or null
    const char* value_name;
    const char* help;
    bool required;
    void (*store)(Args&, std::string value);
};

// The options in the order of the help screen and of Args. Everything the parser,
// the help screen and the usage line know of an option comes from here.
constexpr OptionSpec kOptions[] = {
    {"input", "-i", "INPUT", "Input VELK file", true,
     [](Args& a, std::string v) { a.input = std::move(v); }},
    {"config", "-c", "CONFIG", "Config TOML file", true,
     [](Args& a, std::string v) { a.config = std::move(v); }},
    {"output", "-o", "OUTPUT", "Output directory", true,
     [](Args& a, std::string v) { a.output = std::move(v); }},
    {"vars", nullptr, "VARS", "Variable values JSON file (optional)", false,
     [](Args& a, std::string v) { a.vars = std::move(v); }},
};
constexpr std::size_t kOptionCount = std::size(kOptions);

// The help option the parser adds.
constexpr const char* kHelpNames = "-h,--help";
constexpr const char* kHelpText = "Print help";

// "-i,--input" as the parser names an option.
std::string parser_names(const OptionSpec& option) {
    const std::string long_name = std::string("--") + option.id;
    return option.short_name ? std::string(option.short_name) + "," + long_name : long_name;
}

std::string program_name(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return kCommandName;
    return std::filesystem::path(argv[0]).filename().string();
}

// "--input <INPUT>"
std::string with_value(const OptionSpec& option) {
    return std::string("--") + option.id + " <" + option.value_name + ">";
}

std::string usage_line(const std::string& program) {
    std::string line = "Usage: " + program + " [OPTIONS]";
    for (const OptionSpec& option : kOptions) {
        if (option.required) line += " " + with_value(option);
    }
    return line;
}

// One line of the help screen: the names (the short one, or room for it) padded
// to one column, then the help text.
std::string help_line(const char* short_name, const std::string& rest, const char* help) {
    constexpr std::size_t kNameColumn = 23;
    std::string names = short_name ? std::string(short_name) + ", " + rest : "    " + rest;
    names.resize(std::max(names.size(), kNameColumn), ' ');
    return "  " + names + help + "\n";
}

std::string help_text(const std::string& program) {
    std::string text = std::string(kAbout) + "\n\n" + usage_line(program) + "\n\nOptions:\n";
    for (const OptionSpec& option : kOptions)
        text += help_line(option.short_name, with_value(option), option.help);
    text += help_line("-h", "--help", kHelpText);
    return text;
}

CliExit usage_error(const std::string& program, const std::string& message) {
    return CliExit{"error: " + message + "\n\n" + usage_line(program) +
                       "\n\nFor more information, try '--help'.\n",
                   false, kExitUsage};
}

// How the parser reads one word of the command line (the program name aside).
struct Word {
    enum Kind {
        kOther,          // an unrecognised argument, left to the parser library
        kEndOfOptions,   // "--": every later word is a positional argument
        kHelp,           // "-h", "--help", or "-h" in front of other short letters
        kHelpWithValue,  // "--help=1", "-h=1"
        kOption,         // an option, its value in the next word
        kOptionValue,    // an option with its value attached ("--input=p", "-ip", "-i=p")
    };
    Word(Kind k = kOther, const OptionSpec* o = nullptr, std::string_view v = {})
        : kind(k), option(o), value(v) {}
    Kind kind;
    const OptionSpec* option;
    std::string_view value;  // the attached value, or what was given to help
};

Word read_word(std::string_view word) {
    if (word == "--") return {Word::kEndOfOptions};
    if (word.starts_with("--")) {
        const std::string_view name = word.substr(2, word.find('=') - 2);
        const bool attached = word.size() > name.size() + 2;
        const std::string_view value = attached ? word.substr(name.size() + 3) : std::string_view();
        if (name == "help") return {attached ? Word::kHelpWithValue : Word::kHelp, nullptr, value};
        for (const OptionSpec& option : kOptions) {
            if (name == option.id) {
                return {attached ? Word::kOptionValue : Word::kOption, &option, value};
            }
        }
        return {Word::kOther};
    }
    if (word.size() < 2 || word[0] != '-') return {Word::kOther};
    // A short option: its letter, then nothing, "=" and the value, or the value.
    std::string_view rest = word.substr(2);
    const bool equals = rest.starts_with('=');
    if (equals) rest.remove_prefix(1);
    if (word[1] == 'h') {
        if (equals) return {Word::kHelpWithValue, nullptr, rest};
        return {Word::kHelp};
    }
    for (const OptionSpec& option : kOptions) {
        if (option.short_name && option.short_name[1] == word[1]) {
            if (!equals && rest.empty()) return {Word::kOption, &option};
            return {Word::kOptionValue, &option, rest};
        }
    }
    return {Word::kOther};
}

// A word that can be an option's value when it is given as a word of its own:
// anything but the empty word and words that start with '-' ("-" alone is a
// value). The parser library would take any next word.
bool can_be_value(std::string_view word) {
    return word == "-" || !(word.empty() || word[0] == '-');
}

// The arguments read in order, as the parser reads them, up to the first help
// word or the first option left without a value (every option takes a value that
// is not empty). The words read before that are what the parser library still
// has to judge (unrecognised arguments, an option given twice), with "-i=p"
// written "-ip": the library would keep the "=".
struct Reading {
    std::vector<std::string> words;    // the program name first
    const OptionSpec* without_value = nullptr;
    std::optional<Word> help;          // a help word read before any fault
};

Reading read_in_order(const std::vector<std::string>& argv) {
    Reading reading;
    if (!argv.empty()) reading.words.push_back(argv[0]);
    bool options_done = false;
    for (std::size_t k = 1; k < argv.size(); ++k) {
        const std::string& arg = argv[k];
        const Word word = options_done ? Word{} : read_word(arg);
        switch (word.kind) {
            case Word::kEndOfOptions:
                options_done = true;
                break;
            case Word::kHelp:
            case Word::kHelpWithValue:
                reading.help = word;
                return reading;
            case Word::kOption:
                if (k + 1 == argv.size() || !can_be_value(argv[k + 1])) {
                    reading.without_value = word.option;
                    return reading;
                }
                reading.words.push_back(arg);
                reading.words.push_back(argv[++k]);
                continue;
            case Word::kOptionValue:
                if (word.value.empty()) {
                    reading.without_value = word.option;
                    return reading;
                }
                if (arg[1] != '-') {  // "-i=p" or "-ip"
                    reading.words.push_back(std::string(word.option->short_name) +
                                            std::string(word.value));
                    continue;
                }
                break;
            case Word::kOther:
                break;
        }
        reading.words.push_back(arg);
    }
    return reading;
}

}  // namespace

std::variant<Args, CliExit> parse_command_line(const std::vector<std::string>& argv) {
    const std::string program = program_name(argv);

    std::string values[kOptionCount];
    CLI::App app{kAbout, program};
    app.set_help_flag(kHelpNames, kHelpText);
    for (std::size_t k = 0; k < kOptionCount; ++k) {
        app.add_option(parser_names(kOptions[k]), values[k], kOptions[k].help)
            ->option_text(kOptions[k].value_name);
    }

    // What was read before a fault or help is judged first: a usage error there
    // is the one reported.
    const Reading reading = read_in_order(argv);
    // The library takes the arguments in reverse order, program name excluded.
    std::vector<std::string> reversed(reading.words.rbegin(), reading.words.rend());
    if (!reversed.empty()) reversed.pop_back();
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return CliExit{help_text(program), true, kExitSuccess};
    } catch (const CLI::ParseError& e) {
        return usage_error(program, e.what());
    }
    if (reading.without_value) {
        return usage_error(program, std::string("--") + reading.without_value->id +
                                        ": a value is required but none was supplied");
    }
    if (reading.help) {
        if (reading.help->kind == Word::kHelp) {
            return CliExit{help_text(program), true, kExitSuccess};
        }
        return usage_error(program, "--help: unexpected value '" +
                                        std::string(reading.help->value) +
                                        "' found; no more were expected");
    }

    std::string missing;
    for (const OptionSpec& option : kOptions) {
        if (option.required && app.count(std::string("--") + option.id) == 0) {
            missing += "\n  " + with_value(option);
        }
    }
    if (!missing.empty()) {
        return usage_error(program, "the following required arguments were not provided:" + missing);
    }

    Args parsed;
    for (std::size_t k = 0; k < kOptionCount; ++k) {
        if (app.count(std::string("--") + kOptions[k].id) > 0)
            kOptions[k].store(parsed, std::move(values[k]));
    }
    return parsed;
}

}  // namespace velk
