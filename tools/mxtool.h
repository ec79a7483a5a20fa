// Shared pieces of the mxtool subcommands.
#ifndef MXTOOL_MXTOOL_H
#define MXTOOL_MXTOOL_H

#include <span>

namespace mxtool {

// One subcommand: argv[0] is the subcommand's name. Returns the exit status.
struct Command {
    const char *name;
    const char *summary;
    int (*run)(int argc, char **argv);
    void (*help)();
};

// Prints "mxtool: <message>" on stderr and returns 2 (bad usage).
int usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints "mxtool: <message>" on stderr and returns 1 (the operation failed).
int failure(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints "mxtool: <what>: <error text>" and returns 1.
int error_code(const char *what, int err);
// True for "-h" and "--help".
bool is_help(const char *arg);

// Subcommands, one per capability (cmd_*.cpp).
extern const Command version_command;
extern const Command strerror_command;
extern const Command eval_command;
extern const Command cat_command;
extern const Command probe_command;
extern const Command packets_command;
extern const Command decode_command;

// The subcommand table (commands.cpp).
std::span<const Command *const> commands();

}  // namespace mxtool

#endif  // MXTOOL_MXTOOL_H
