/*
 * Checks parse_command_line, which turns an argument list into either Args, holding the input,
 * config and output paths and an optional vars path, or a CliExit, carrying an exit status,
 * whether its text goes to standard output, and the text itself. Help gives kExitSuccess on
 * standard output. Usage errors give kExitUsage on standard error, with an error line, the usage
 * line and a hint to try --help. The tests pin the accepted value spellings and the exact texts.
 * They also pin the rule that arguments are read in order, so that a fault read before a help
 * flag, or the help flag itself, decides the outcome.
 */
#include <gtest/gtest.h>

#include "cli.hpp"

namespace velk {
namespace {

// Puts a program path in front as element zero, where argv has it, so each test lists only the
// options.
std::variant<Args, CliExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/velk_vm");
    return parse_command_line(args);
}

TEST(CommandLine, ValueFormsAllGiveTheSameInput) {
    // A separate word, the long form with =, a value glued to the short form, the short form with
    // =, and the long form followed by a word all give the same input.
    const std::vector<std::vector<std::string>> forms = {
        {"-i", "prog.velk"}, {"--input=prog.velk"},    {"-iprog.velk"},
        {"-i=prog.velk"},    {"--input", "prog.velk"},
    };
    for (auto form : forms) {
        // The other required options are appended so that each form is a complete command.
        form.insert(form.end(), {"-c", "ch.toml", "-o", "out"});
        const auto result = parse(form);
        ASSERT_TRUE(std::holds_alternative<Args>(result)) << form[0];
        const auto& args = std::get<Args>(result);
        EXPECT_EQ(args.input, "prog.velk");
        EXPECT_EQ(args.config, "ch.toml");
        EXPECT_EQ(args.output, "out");
        // Without --vars, the optional path stays unset.
        EXPECT_FALSE(args.vars.has_value());
    }
}

TEST(CommandLine, OptionsInAnyOrderWithVars) {
    // Options may come in any order, and --vars takes a separate word like the others.
    const auto result = parse({"--vars", "v.json", "-o", "out", "--config=c.toml", "-i", "p"});
    ASSERT_TRUE(std::holds_alternative<Args>(result));
    const auto& args = std::get<Args>(result);
    ASSERT_TRUE(args.vars.has_value());
    EXPECT_EQ(*args.vars, "v.json");
    EXPECT_EQ(args.input, "p");
}

// Help alone exits with success on standard output, even though input, config and output are all
// missing.
TEST(CommandLine, HelpWinsOverMissingOptions) {
    for (const char* flag : {"-h", "--help"}) {
        const auto result = parse({flag});
        ASSERT_TRUE(std::holds_alternative<CliExit>(result));
        const auto& exit = std::get<CliExit>(result);
        EXPECT_EQ(exit.status, kExitSuccess);
        EXPECT_TRUE(exit.to_stdout);
        EXPECT_NE(exit.text.find("VELK bytecode virtual machine"), std::string::npos);
        EXPECT_NE(exit.text.find("Usage: velk_vm"), std::string::npos);
        // The checks on single pieces name the missing part when the exact comparison below fails.
        for (const char* part : {"--input <INPUT>", "Input VELK file", "--config <CONFIG>",
                                 "Config TOML file", "--output <OUTPUT>", "Output directory",
                                 "--vars <VARS>", "Variable values JSON file (optional)"}) {
            EXPECT_NE(exit.text.find(part), std::string::npos) << part;
        }
        EXPECT_EQ(exit.text,
                  "VELK bytecode virtual machine\n"
                  "\n"
                  "Usage: velk_vm [OPTIONS] --input <INPUT> --config <CONFIG> --output <OUTPUT>\n"
                  "\n"
                  "Options:\n"
                  "  -i, --input <INPUT>    Input VELK file\n"
                  "  -c, --config <CONFIG>  Config TOML file\n"
                  "  -o, --output <OUTPUT>  Output directory\n"
                  "      --vars <VARS>      Variable values JSON file (optional)\n"
                  "  -h, --help             Print help\n");
    }
}

// Every list here must exit with kExitUsage on standard error, show the usage line and point to
// --help, whatever its fault.
TEST(CommandLine, UsageErrorsExitTwoOnStandardError) {
    const std::vector<std::vector<std::string>> bad = {
        {},                                                 // nothing at all
        {"-i", "p", "-c", "c"},                             // no output
        {"-i", "p", "-c", "c", "-o", "o", "-v"},            // unknown short option
        {"-i", "p", "-c", "c", "-o", "o", "--version"},     // no version option
        {"-i", "p", "-c", "c", "-o"},                       // option without value
        {"-i", "", "-c", "c", "-o", "o"},                   // empty value
        {"--input=", "-c", "c", "-o", "o"},                 // empty attached value
        {"-i", "p", "--input", "q", "-c", "c", "-o", "o"},  // given twice
        {"-i", "p", "-c", "c", "-o", "o", "extra"},         // stray positional
    };
    for (const auto& args : bad) {
        const auto result = parse(args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(result)) << testing::PrintToString(args);
        const auto& exit = std::get<CliExit>(result);
        EXPECT_EQ(exit.status, kExitUsage);
        EXPECT_FALSE(exit.to_stdout);
        EXPECT_NE(exit.text.find("try '--help'"), std::string::npos);
        EXPECT_NE(exit.text.find("Usage: velk_vm"), std::string::npos);
    }
}

// All three missing required options are named in the one message, while the optional --vars is
// not.
TEST(CommandLine, MissingOptionsAreAllNamed) {
    const auto result = parse({});
    const auto& exit = std::get<CliExit>(result);
    for (const char* name : {"--input <INPUT>", "--config <CONFIG>", "--output <OUTPUT>"}) {
        EXPECT_NE(exit.text.find(name), std::string::npos) << name;
    }
    EXPECT_EQ(exit.text.find("--vars"), std::string::npos);
}

// A word that starts with '-' after an option is not its value ("-" alone is);
// a value attached to its option may start with '-'.
TEST(CommandLine, DashWordIsNotAnOptionValue) {
    // A case with missing set must fail and name that option, and a case with null must parse.
    // "--" is refused like any other dash word, while a lone "-" is accepted, and a value attached
    // with = or glued to a short option may begin with '-'.
    const struct {
        std::vector<std::string> args;
        const char* missing;  // the option reported without value; null: accepted
    } cases[] = {
        {{"-i", "-x.velk", "-c", "c", "-o", "o"}, "--input"},
        {{"--input", "-x.velk", "-c", "c", "-o", "o"}, "--input"},
        {{"-i", "p", "-c", "--x", "-o", "o"}, "--config"},
        {{"-i", "p", "-c", "c", "-o", "-9"}, "--output"},
        {{"-i", "p", "-c", "c", "-o", "--", "o"}, "--output"},
        {{"-i", "p", "-c", "c", "-o", "o", "--vars", "-v"}, "--vars"},
        {{"-i", "-c", "c", "-o", "o"}, "--input"},
        {{"-i", "-", "-c", "c", "-o", "o"}, nullptr},
        {{"--input=-x.velk", "-c", "c", "-o", "o"}, nullptr},
        {{"-i-x.velk", "-c", "c", "-o", "o"}, nullptr},
        {{"-i=-x.velk", "-c", "c", "-o", "o"}, nullptr},
        {{"--vars=-v", "-i", "p", "-c", "c", "-o", "o"}, nullptr},
    };
    for (const auto& c : cases) {
        const auto result = parse(c.args);
        const std::string shown = testing::PrintToString(c.args);
        if (c.missing == nullptr) {
            EXPECT_TRUE(std::holds_alternative<Args>(result)) << shown;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<CliExit>(result)) << shown;
        const auto& exit = std::get<CliExit>(result);
        EXPECT_EQ(exit.status, kExitUsage) << shown;
        // The message names the long form even when the short one was given, as with -i reported
        // as --input, and then carries the usage line and the hint.
        EXPECT_EQ(exit.text, "error: " + std::string(c.missing) +
                                 ": a value is required but none was supplied\n\n"
                                 "Usage: velk_vm [OPTIONS] --input <INPUT> --config <CONFIG> "
                                 "--output <OUTPUT>\n\nFor more information, try '--help'.\n")
            << shown;
    }
}

// The arguments are read in order: an option's value, attached or a word of its
// own, may not be empty; help ends the reading, so it wins over what follows it
// and not over a fault read before it.
TEST(CommandLine, ReadInOrderUpToHelp) {
    // Tail shared by every usage error: a blank line, the usage line, another blank line and the
    // hint.
    const std::string usage =
        "\n\nUsage: velk_vm [OPTIONS] --input <INPUT> --config <CONFIG> --output <OUTPUT>\n\n"
        "For more information, try '--help'.\n";
    const auto no_value = [&](const char* option) {
        return "error: " + std::string(option) + ": a value is required but none was supplied" +
               usage;
    };
    const auto unexpected = [&](const char* word) {
        return "error: The following argument was not expected: " + std::string(word) + usage;
    };
    // --help takes no value, so an attached one, even an empty one, is a usage error.
    const std::string help_value =
        "error: --help: unexpected value '1' found; no more were expected" + usage;
    // An empty attached value is an error at once, and the next word never stands in for it, so
    // "--output=" followed by "out" fails. A fault read before help wins, whether an empty value,
    // an unknown word or a second --input. Once help is read, nothing after it is checked, so a
    // later unknown option, duplicate or empty value, or the x in "-hx", still gives the help
    // screen.
    const struct {
        std::vector<std::string> args;
        std::string error;  // the whole standard error; empty: the help screen, status 0
    } cases[] = {
        {{"--output=", "out", "-i", "p", "-c", "c"}, no_value("--output")},
        {{"-o=", "out", "-i", "p", "-c", "c"}, no_value("--output")},
        {{"--input=", "p.velk", "-c", "c", "-o", "o"}, no_value("--input")},
        {{"--vars=", "--help", "-i", "p", "-c", "c", "-o", "o"}, no_value("--vars")},
        {{"--input=", "--vars", "-c", "c", "-o", "o"}, no_value("--input")},
        {{"--input=", "-c", "c.toml", "-o", "o"}, no_value("--input")},
        {{"-i", "p", "-c", "c", "--output="}, no_value("--output")},
        {{"-i", "p", "-c", "c", "-o", ""}, no_value("--output")},
        {{"-c", "c", "-o", "o", "-i"}, no_value("--input")},
        {{"-c", "c", "-o", "o", "--input"}, no_value("--input")},
        {{"-i", "p", "-c", "c", "-o", "o", "--vars"}, no_value("--vars")},
        {{"--config=", "-h"}, no_value("--config")},
        {{"--bogus", "-h"}, unexpected("--bogus")},
        {{"-i", "p", "-x", "--help"}, unexpected("-x")},
        {{"stray", "-h"}, unexpected("stray")},
        {{"--bogus", "-i"}, unexpected("--bogus")},
        {{"-i", "p", "-i", "q", "-h"}, "error: --input: At Most 1 required but received 2" + usage},
        {{"--help=1"}, help_value},
        {{"-h=1", "-i", "p"}, help_value},
        {{"-i", "p", "--help=", "-c"},
         "error: --help: unexpected value '' found; no more were expected" + usage},
        {{"-h", "--bogus"}, ""},
        {{"-h", "-i", "p", "-i", "q"}, ""},
        {{"--help", "--output="}, ""},
        {{"-i", "p", "-h"}, ""},
        {{"-hx"}, ""},
        {{"-i", "p", "-c", "c", "-o", "o", "--help"}, ""},
    };
    // Every case ends in a CliExit. An empty error expects the help screen with status 0 on
    // standard output; any other expects exactly that standard error text with kExitUsage.
    for (const auto& c : cases) {
        const auto result = parse(c.args);
        const std::string shown = testing::PrintToString(c.args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(result)) << shown;
        const auto& exit = std::get<CliExit>(result);
        if (c.error.empty()) {
            EXPECT_EQ(exit.status, kExitSuccess) << shown << exit.text;
            EXPECT_TRUE(exit.to_stdout) << shown;
            EXPECT_TRUE(exit.text.starts_with("VELK bytecode virtual machine\n")) << shown;
        } else {
            EXPECT_EQ(exit.status, kExitUsage) << shown;
            EXPECT_FALSE(exit.to_stdout) << shown;
            EXPECT_EQ(exit.text, c.error) << shown;
        }
    }
}

// -i would lack a value here, but help comes first and ends the reading, so the run still
// succeeds.
TEST(CommandLine, HelpBeforeADashWordStillWins) {
    const auto result = parse({"-h", "-i", "-x"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(result));
    EXPECT_EQ(std::get<CliExit>(result).status, kExitSuccess);
}

}  // namespace
}  // namespace velk
