// SPDX-License-Identifier: MIT
// `job ROM SCRIPT|-`: several file operations from a script, run in one session; on EPROM devices
// inside one program job, programmed once at the end.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "file_commands.h"

namespace zumf_tool {

namespace {

// CLI11 shows this text under the options of job --help, and the unknown-operation message in
// ParseStep sends users to it. Nothing ties the list to ParseStep's branches, so a new or changed
// operation has to be edited in both places.
const char kJobHelp[] =
    "Run the file operations of SCRIPT (a file, or - for stdin) on one device, in order.\n"
    "One operation a line; blank lines and lines starting with # are skipped; a word with spaces\n"
    "is written in double quotes. Host files are named relative to the current directory.\n"
    "  format\n"
    "  mkdir PATH                  rmdir PATH\n"
    "  put PATH HOSTFILE           rm PATH\n"
    "  attr PATH ro|rw|hidden|visible\n"
    "  mv PATH NEWNAME\n"
    "  append [--at OFFSET] PATH HOSTFILE\n"
    "  seal PATH\n"
    "The whole script is checked (and its host files read) before the device is touched. On EPROM\n"
    "devices every line is collected in one program job, programmed after the last line: when a\n"
    "line fails, nothing is programmed. On rewritable devices each line is written as it runs, and\n"
    "the lines before a failing one stay done.";

// One checked script line, ready to run. The run closure owns copies of its parsed paths and host
// file bytes, because it is called long after ParseStep's locals are gone; line and text serve the
// reports and failure messages.
struct Step {
    int line = 0;
    std::string text;
    std::function<std::string(FileDevice &)> run;
};

// Words of a line; "..." keeps spaces inside a word.
std::vector<std::string> Words(const std::string &line, const std::string &where) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, in_word = false;
    for (char c : line) {
        // A quote only toggles the mode and is dropped, so it may open or close in the middle of a
        // word: "A B".1 gives the word A B.1. Setting in_word here makes "" count as an empty
        // word. There is no escape for a literal quote.
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            // The in_word test keeps runs of blanks from producing empty words. Treating '\r' as a
            // blank lets scripts with CRLF line ends parse the same way.
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quoted) throw Failure::Usage(where + ": unterminated quote");
    if (in_word) words.push_back(word);
    return words;
}

// Turns the words of one line into a Step without needing a device: paths, values and host files
// are dealt with here, and only the closure touches the FileDevice. The caller must pass at least
// one word, since w[0] is read unchecked.
Step ParseStep(const std::vector<std::string> &w, const std::string &where) {
    // The count includes the operation word itself, so "rm PATH" wants 2. Each branch must call
    // this before it indexes its arguments, as w[1] or w[2] would otherwise run past the end.
    auto want = [&](size_t count, const char *usage) {
        if (w.size() != count) throw Failure::Usage(where + ": usage: " + usage);
    };
    Step step;
    const std::string &op = w[0];
    if (op == "format") {
        want(1, "format");
        step.run = [](FileDevice &d) { return FormatDevice(d); };
    } else if (op == "mkdir" || op == "rmdir") {
        want(2, "mkdir|rmdir PATH");
        const DevicePath path = ParsePath(w[1], PathKind::kDirectory);
        if (op == "mkdir")
            step.run = [path](FileDevice &d) { return MakeDirectory(d, path); };
        else
            step.run = [path](FileDevice &d) { return RemoveDirectory(d, path); };
    } else if (op == "put") {
        want(3, "put PATH HOSTFILE");
        const DevicePath path = ParsePath(w[1], PathKind::kFile);
        if (w[2] == "-") throw Failure::Usage(where + ": put takes a host file here, not stdin");
        // Reading now rather than in the closure means an unreadable or oversized file stops the
        // job while the device is still untouched. The bytes stay in memory until the job ends.
        const std::vector<uint8_t> data = ReadHostFile(w[2]);
        step.run = [path, data](FileDevice &d) { return PutFile(d, path, data); };
    } else if (op == "rm") {
        want(2, "rm PATH");
        const DevicePath path = ParsePath(w[1], PathKind::kFile);
        step.run = [path](FileDevice &d) { return RemoveFile(d, path); };
    } else if (op == "attr") {
        want(3, "attr PATH ro|rw|hidden|visible");
        bool directory = false;
        // Called for its check of the word and for the directory flag, which decides how the path
        // is parsed on the next line. The returned attribute is not kept, since SetAttribute takes
        // the word itself.
        ParseAttributeValue(w[2], &directory);
        const DevicePath path = ParsePath(w[1], directory ? PathKind::kDirectory : PathKind::kFile);
        const std::string value = w[2];
        step.run = [path, value](FileDevice &d) { return SetAttribute(d, path, value); };
    } else if (op == "mv") {
        want(3, "mv PATH NEWNAME");
        const DevicePath path = ParsePath(w[1], PathKind::kFile);
        if (w[2].find('/') != std::string::npos) throw Failure::Usage(where + ": mv: the new name takes no '/'");
        const DeviceName name = ParseName(w[2], PathKind::kFile);
        step.run = [path, name](FileDevice &d) { return RenameFile(d, path, name); };
    } else if (op == "append") {
        // -1 is the value AppendAddFile takes as "append after the end"; a given offset replaces
        // it. first is the index of PATH: "append LOG x.bin" keeps 1 and wants 3 words, while
        // "append --at 16 LOG x.bin" moves it to 3 and wants 5.
        long at = -1;
        size_t first = 1;
        if (w.size() > 1 && w[1] == "--at") {
            if (w.size() < 3) throw Failure::Usage(where + ": --at needs an offset");
            at = ParseNumber(w[2], 0, static_cast<long>(kMaxDataLength), "--at");
            first = 3;
        }
        want(first + 2, "append [--at OFFSET] PATH HOSTFILE");
        const DevicePath path = ParsePath(w[first], PathKind::kAddFile);
        if (w[first + 1] == "-") throw Failure::Usage(where + ": append takes a host file here, not stdin");
        const std::vector<uint8_t> data = ReadHostFile(w[first + 1]);
        if (data.empty()) throw Failure::Usage(where + ": " + w[first + 1] + " is empty: nothing to append");
        step.run = [path, data, at](FileDevice &d) { return AppendAddFile(d, path, data, at); };
    } else if (op == "seal") {
        want(2, "seal PATH");
        const DevicePath path = ParsePath(w[1], PathKind::kAddFile);
        step.run = [path](FileDevice &d) { return SealAddFile(d, path); };
    } else {
        throw Failure::Usage(where + ": unknown operation '" + op + "' (zumf job --help lists them)");
    }
    return step;
}

// Parses every line before returning, so one bad line rejects the script as a whole. Numbers count
// skipped lines too and therefore match what an editor shows.
std::vector<Step> ParseScript(std::istream &in, const std::string &name) {
    std::vector<Step> steps;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = name + ":" + std::to_string(number);
        const std::vector<std::string> words = Words(line, where);
        if (words.empty() || words[0][0] == '#') continue;
        Step step;
        try {
            step = ParseStep(words, where);
        } catch (const Failure &f) {
            const std::string message = f.what();
            // ParseStep's own messages already start with the position, such as "ops.txt:3", and
            // pass unchanged. Those from helpers like ParsePath or ReadHostFile do not know the
            // line, so it is put in front.
            if (message.compare(0, where.size(), where) == 0) throw;
            throw Failure::Usage(where + ": " + message);
        }
        step.line = number;
        // words is not empty here, so the line holds a non-blank character and the search cannot
        // return npos.
        step.text = line.substr(line.find_first_not_of(" \t"));
        while (!step.text.empty() && (step.text.back() == '\r' || step.text.back() == ' ')) step.text.pop_back();
        steps.push_back(step);
    }
    return steps;
}

struct JobArgs {
    std::string rom, script;
};

// Works in two phases: parse the whole script, then open the device and run the steps in order.
// Results go out line by line on rewritable devices, but only after FinishWrites on EPROM devices.
void RunJob(const Context &ctx, Output &out, const JobArgs &args) {
    std::vector<Step> steps;
    if (args.script == "-") {
        steps = ParseScript(std::cin, "stdin");
    } else {
        // The stream need not set errno when opening fails, so it is cleared first to avoid
        // reporting a stale error, and EIO stands in if it is still 0.
        errno = 0;
        std::ifstream in(args.script);
        if (!in) throw Failure::Usage(args.script + ": cannot be read: " + std::strerror(errno ? errno : EIO));
        steps = ParseScript(in, args.script);
    }
    if (steps.empty()) throw Failure::Usage(args.script + ": no operations");

    // Opened only once the script has parsed and holds at least one step.
    FileDevice device(ctx, args.rom);
    out.result()["rom"] = RomHex(device.rom());
    out.result()["steps"] = Json::array();
    // On EPROM devices a line is stored only when the job is programmed: its line is printed then.
    std::vector<Json> collected;
    device.Explained(true, [&] {
        device.BeginWrites();
        for (const Step &step : steps) {
            std::string done;
            try {
                done = step.run(device);
                if (!device.eprom()) device.session().CheckSaved();
            } catch (const Failure &f) {
                Failure g = f.Reworded("line " + std::to_string(step.line) + " (" + step.text + "): " + f.what());
                g.extra["line"] = step.line;
                if (device.eprom()) g.extra["programmed_pages"] = 0;  // the job is dropped unprogrammed
                throw g;
            }
            const Json record = {{"line", step.line}, {"command", step.text}, {"done", done}};
            if (device.eprom()) {
                collected.push_back(record);
                continue;
            }
            out.result()["steps"].push_back(record);
            out.Text(done);
        }
        // Reached only when every step succeeded, which is what keeps a partly collected job from
        // being programmed. The collected lines are reported after this and CheckSaved, so a
        // failure in either prints none of them as done.
        const int pages = device.FinishWrites(out);
        device.session().CheckSaved();
        if (device.eprom()) {
            for (const Json &record : collected) {
                out.result()["steps"].push_back(record);
                out.Text(record["done"].get<std::string>());
            }
            out.result()["programmed_pages"] = pages;
            out.Text("programmed " + std::to_string(pages) + " pages in one program job");
        }
    });
}

}  // namespace

// Parsing the command line only stores the work in ctx.run; the job starts when that is called.
// The closures share ownership of args, which the options write into, but hold ctx by reference,
// so ctx must outlive them.
void AddJobCommand(CLI::App &app, Context &ctx) {
    auto args = std::make_shared<JobArgs>();
    CLI::App *job = app.add_subcommand("job", "Run a script of file operations on one device (one program job on EPROM)");
    job->footer(kJobHelp);
    job->add_option("ROM", args->rom, "Registration number, 16 hex digits, family code first")->required();
    job->add_option("SCRIPT", args->script, "Script file, or - for stdin")->required();
    job->callback([&ctx, args] { ctx.run = [&ctx, args](Output &out) { RunJob(ctx, out, *args); }; });
}

}  // namespace zumf_tool
