"""The command line of velk_vm as its parser reads it: in order, every option
with a value that is not empty, help as soon as it is read (a usage error read
before it wins), and what each case prints, exactly."""

import pytest

from conftest import EMPTY_PROGRAM, HELP, ONE_CHANNEL, write

USAGE = ("\n\nUsage: velk_vm [OPTIONS] --input <INPUT> --config <CONFIG> --output <OUTPUT>\n\n"
         "For more information, try '--help'.\n")


def no_value(option):
    return f"error: {option}: a value is required but none was supplied{USAGE}"


def unexpected(word):
    return f"error: The following argument was not expected: {word}{USAGE}"


def help_value(value):
    return f"error: --help: unexpected value '{value}' found; no more were expected{USAGE}"


HELP_PRINTED = (0, HELP, "")
NOT_FOUND = (0, "", "Warning: channel 'ch0' not found in VELK\n")

CASES = [
    # arguments, (status, standard output, standard error)
    # An empty value, attached or a word of its own, whatever follows it.
    ("--output= out -i p.velk -c c.toml", (2, "", no_value("--output"))),
    ("-o= out -i p.velk -c c.toml", (2, "", no_value("--output"))),
    ("--input= p.velk -c c.toml -o out", (2, "", no_value("--input"))),
    ("--vars= --help -i p.velk -c c.toml -o out", (2, "", no_value("--vars"))),
    ("--input= --vars -c c.toml -o out", (2, "", no_value("--input"))),
    ("--input= -c c.toml -o out", (2, "", no_value("--input"))),
    ("-i '' -c c.toml -o out", (2, "", no_value("--input"))),
    # An option without its value, last.
    ("-i p.velk -c c.toml --output=", (2, "", no_value("--output"))),
    ("-c c.toml -o out -i", (2, "", no_value("--input"))),
    ("-c c.toml -o out --input", (2, "", no_value("--input"))),
    ("-i p.velk -c c.toml -o out --vars", (2, "", no_value("--vars"))),
    # A usage error read before help wins over it; a value given to help is one.
    ("--bogus -h", (2, "", unexpected("--bogus"))),
    ("-i p.velk -x --help", (2, "", unexpected("-x"))),
    ("stray -h", (2, "", unexpected("stray"))),
    ("--bogus -i", (2, "", unexpected("--bogus"))),
    ("-i p.velk -i q.velk -h",
     (2, "", f"error: --input: At Most 1 required but received 2{USAGE}")),
    ("--help=1", (2, "", help_value("1"))),
    ("-h=1 -i p.velk", (2, "", help_value("1"))),
    ("-i p.velk --help=", (2, "", help_value(""))),
    # Help read first wins over what follows it, and over missing options.
    ("-h --bogus", HELP_PRINTED),
    ("-h", HELP_PRINTED),
    ("--help", HELP_PRINTED),
    ("-h -i p.velk -i q.velk", HELP_PRINTED),
    ("--help --output=", HELP_PRINTED),
    ("-i p.velk -c c.toml -o out -h", HELP_PRINTED),
    # Values that start with '-': attached they are values, as words they are not.
    ("-i -x.velk -c c.toml -o out", (2, "", no_value("--input"))),
    ("--input=-x.velk -c c.toml -o out", NOT_FOUND),
    ("-i-x.velk -c c.toml -o out", NOT_FOUND),
    ("-i=-x.velk -c c.toml -o out", NOT_FOUND),
    ("-i - -c c.toml -o out", (1, "", 'Error: Os { code: 2, kind: NotFound, message: '
                                      '"No such file or directory", path: "-" }\n')),
    ("-ip.velk -c=c.toml --output out", NOT_FOUND),
]


@pytest.mark.parametrize("args, expected", CASES, ids=[c[0] for c in CASES])
def test_command_line_read_in_order(run, tmp_path, args, expected):
    write(tmp_path / "p.velk", EMPTY_PROGRAM)
    write(tmp_path / "-x.velk", EMPTY_PROGRAM)
    write(tmp_path / "c.toml", ONE_CHANNEL)
    words = [w.strip("'") for w in args.split()]
    r = run(*words)
    assert (r.status, r.stdout, r.stderr) == expected
    # Only a run that went through its steps made the output directory.
    assert (tmp_path / "out").is_dir() == (expected in (NOT_FOUND,))
