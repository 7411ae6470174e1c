// SPDX-License-Identifier: MIT
// The commands as functions of their arguments, for callers other than the command line (the
// JSON API of `zumf serve`): each starts its own session on ctx.port, leaves the same result keys
// in out as `zumf --json` prints, and fails with the same Failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"

namespace zumf_tool {

// family: two hex digits, or "" for every family.
void SearchCommand(const Context &ctx, Output &out, bool alarm, const std::string &family);
void RawPageCommand(const Context &ctx, Output &out, const std::string &rom, int page);

void LsCommand(const Context &ctx, Output &out, const std::string &rom, const std::string &dir, bool recursive);
// With out.json() the bytes are left in the result's "data" only.
void CatCommand(const Context &ctx, Output &out, const std::string &rom, const std::string &path);
void DfCommand(const Context &ctx, Output &out, const std::string &rom);
// replace: an existing file of that name gets the new contents in one step (zumf put --force).
void PutCommand(const Context &ctx, Output &out, const std::string &rom, const std::string &path,
                const std::vector<uint8_t> &data, bool replace);
void RmCommand(const Context &ctx, Output &out, const std::string &rom, const std::string &path);
void MkdirCommand(const Context &ctx, Output &out, const std::string &rom, const std::string &path);
void RmdirCommand(const Context &ctx, Output &out, const std::string &rom, const std::string &path);
void MvCommand(const Context &ctx, Output &out, const std::string &rom, const std::string &path,
               const std::string &new_name);

}  // namespace zumf_tool
