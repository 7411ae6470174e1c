// SPDX-License-Identifier: MIT
// zumf: the command-line tool on the ZUMF32 interface.
//   zumf [--port TYPE:NUM] [--json] [--no-overdrive] [--wait SECONDS] COMMAND ...
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "common.h"
#include "file_commands.h"
#include "session.h"

namespace {

// Builds the command line, parses it and runs the one command chosen. Each Add...Command call
// registers against a shared Context; parsing fills its global options, and a command such as
// mount only leaves its work in ctx.run. Run then applies the overdrive and port-wait settings,
// which must be in place before a session opens, and calls that closure with an Output. Failures
// become a report and an exit code, and main passes the code through CheckedExit so that lost
// output also counts.
const char kFooter[] =
    "The port defaults to the registry's DefaultPortType and DefaultPortNum.\n"
    "A command on one device turns the port's automatic overdrive on (--no-overdrive keeps normal\n"
    "speed); a device that does not take overdrive is used at normal speed.\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  a library call or the operation failed (the result code's name and text go to stderr)\n"
    "  2  usage error: bad command line or argument\n"
    "  3  a bus or registry file is malformed, unreadable or cannot be written (file and line named)\n"
    "A port that another program's session holds is waited for (--wait, default 10 s).\n"
    "With --json every command prints one JSON object; on failure it holds\n"
    "  {\"error\": {\"code\", \"name\", \"text\", \"layer\", \"message\", ...}}.";

// Upper end of --wait, one day: in milliseconds that is at most 86,400,000, far inside the range
// of the conversion in Run.
constexpr double kMaxWaitSeconds = 86400;

// The first word that is neither an option nor the --port or --wait value: the command asked for.
std::string CommandWord(int argc, char **argv) {
    // Works on the raw arguments because it is needed when parsing has failed. For "--port 5:1
    // serch" it steps over "5:1" and returns "serch"; the form "--port=5:1" is one word starting
    // with a dash and needs no step.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 || std::strcmp(argv[i], "--wait") == 0) {
            ++i;
            continue;
        }
        if (argv[i][0] != '-') return argv[i];
    }
    return "";
}

bool IsCommand(CLI::App &app, const std::string &word) {
    // The filter that accepts everything matters: without one, CLI11 returns the subcommands found
    // on the command line, not those registered.
    for (const CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; }))
        if (sub->get_name() == word) return true;
    return false;
}

#ifndef ZUMF_TOOL_VERSION
#define ZUMF_TOOL_VERSION "unknown"
#endif

// Handed to set_version_flag as a function, so the library is asked only when --version is given.
std::string VersionText() {
    char library[ZUMF_VERSION_TEXT_SIZE] = {};
    Get_Version(library);
    return std::string("zumf ") + ZUMF_TOOL_VERSION + "\nlibrary: " + library +
           "\nCopyright (c) 2026 the ZUMF32 authors"
           "\nMIT License: free to use, copy, change and pass on, with no warranty;"
           " the full text is in LICENSE (installed as share/doc/zumf32/LICENSE).";
}

bool WantsJson(int argc, char **argv) {
    // Looks at argv itself, since a parse that failed may have stopped before ctx.json was set.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) return true;
    return false;
}

// Everything printed must reach stdout: a full disk or a closed pipe reader is a failure, as with
// the GNU tools. The exit code of a failed command is kept; a write error makes a success 1.
int CheckedExit(int code) {
    // Cleared so that a value seen below comes from these flushes. An error already recorded in
    // g_stdout_error wins over errno, and EIO stands in when neither says anything.
    errno = 0;
    std::cout.flush();
    const bool failed = !std::cout.good() || std::fflush(stdout) != 0 || std::ferror(stdout);
    if (!failed) return code;
    const int error = zumf_tool::g_stdout_error ? zumf_tool::g_stdout_error : errno ? errno : EIO;
    std::cerr << "zumf: write error: " << std::strerror(error) << '\n';
    return code == zumf_tool::kExitOk ? zumf_tool::kExitFailed : code;
}

}  // namespace

static int Run(int argc, char **argv);

int main(int argc, char **argv) { return CheckedExit(Run(argc, argv)); }

static int Run(int argc, char **argv) {
    using namespace zumf_tool;
    // Declared before app, which keeps references to its fields, so it is also destroyed after it.
    Context ctx;
    CLI::App app{"zumf - devices on the Skein bus through the ZUMF32 library", "zumf"};
    app.fallthrough();  // global options may also follow the command
    app.require_subcommand(1);
    app.footer(kFooter);
    app.add_option("--port", ctx.port, "Port as TYPE:NUM (0-15 each)")->type_name("TYPE:NUM");
    app.add_flag("--json", ctx.json, "Machine-readable output");
    app.add_flag("--no-overdrive", ctx.no_overdrive,
                 "Keep the bus at normal speed (default: automatic overdrive for a command on one device, "
                 "used where the device allows it)");
    app.add_option("--wait", ctx.wait_seconds,
                   "How long to wait while another program (a zumf mount, another zumf) has the port, with a "
                   "note on stderr after 1 s; 0 fails at once (default 10)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, kMaxWaitSeconds));
    app.set_version_flag("--version", VersionText, "Print the versions of zumf and of the library, then exit");

    AddSearchCommands(app, ctx);
    AddPagesCommand(app, ctx);
    AddConfigCommand(app, ctx);
    AddFileCommands(app, ctx);
    AddJobCommand(app, ctx);
#ifdef ZUMF_HAVE_BUS_FILE
    // Commands in these conditional blocks exist only in builds that define the macro; elsewhere
    // their names are reported as unknown commands.
    AddSimCommands(app, ctx);
#endif
#ifdef ZUMF_HAVE_FUSE
    AddMountCommand(app, ctx);
#endif
#ifdef ZUMF_HAVE_WATCH
    AddWatchCommand(app, ctx);
#endif
#ifdef ZUMF_HAVE_SERVE
    AddServeCommand(app, ctx);
#endif

    try {
        // The help and version exceptions derive from ParseError, so their handlers must stand
        // before it or a request for help would end as a usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        const std::string word = CommandWord(argc, argv);
        Failure failure = Failure::Usage(e.what());
        if (!word.empty() && !IsCommand(app, word)) {
            failure = Failure::Usage("unknown command '" + word + "' (zumf --help lists the commands)");
            std::cerr << "zumf: " << failure.what() << '\n';
        } else {
            std::cerr << "zumf: " << e.what() << "\nRun with --help for more information.\n";
        }
        if (WantsJson(argc, argv)) {
            Output out(true);
            out.Report(failure, false);  // stderr has been told already
        }
        // Not app.exit(e), which would return CLI11's own error numbers instead of the documented
        // 2.
        return kExitUsage;
    }

    Output out(ctx.json);
    Session::SetOverdrive(!ctx.no_overdrive);
    // Adding 0.5 rounds to the nearest millisecond: 0.0006 s gives 1.1 and so 1 ms, while 0.0004 s
    // gives 0.9 and so 0.
    Session::SetBusyWait(std::chrono::milliseconds(static_cast<long long>(ctx.wait_seconds * 1000 + 0.5)), true);
    try {
        if (ctx.run) ctx.run(out);
        // Reached only when the command did not throw; a failure goes through Report instead.
        out.Finish();
        return kExitOk;
    } catch (const Failure &failure) {
        out.Report(failure);
        return failure.exit_code;
    } catch (const std::exception &e) {
        out.Report(Failure(kExitFailed, e.what()));
        return kExitFailed;
    }
}
