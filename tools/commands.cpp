// The table of mxtool subcommands, in the order --help lists them.
#include "mxtool.h"

namespace mxtool {

namespace {
const Command *const kCommands[] = {
    &version_command,
    &strerror_command,
    &eval_command,
    &cat_command,
    &probe_command,
    &packets_command,
    &decode_command,
};
}  // namespace

std::span<const Command *const> commands() { return kCommands; }

}  // namespace mxtool
