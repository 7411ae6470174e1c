// SPDX-License-Identifier: MIT
// `mount [--ro] MOUNTPOINT`: the devices of the port as files, through the kernel's FUSE, until
// SIGINT, SIGTERM or `fusermount3 -u MOUNTPOINT`.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <sys/stat.h>

#include "mount_fs.h"

namespace zumf_tool {

namespace {

// Mounts the port's devices as a FUSE file system and serves it in the foreground until a signal
// or an unmount. AddMountCommand binds the arguments and stores a closure in ctx.run; RunMount
// later checks the mount point, lets BusFileSystem make its first bus search, and only then sets
// up libfuse and mounts. The libfuse object holds a plain pointer to the BusFileSystem, which must
// therefore outlive it. After the loop ends, the steps are undone in reverse order.
const char kMountHelp[] =
    "Show the devices of the port as files, through the kernel's FUSE, until SIGINT or SIGTERM\n"
    "(Ctrl-C, kill) or `fusermount3 -u MOUNTPOINT` unmounts it. The command stays in the foreground;\n"
    "start it with & to go on in the same shell.\n"
    "  MOUNTPOINT/ROM/              one directory per device, named as `zumf search` prints it; the\n"
    "                               bus is searched again when MOUNTPOINT is listed, at most once a second\n"
    "  MOUNTPOINT/ROM/device.json   the family record, as `zumf --json info ROM` prints it\n"
    "  MOUNTPOINT/ROM/files/        the file structure of a formatted memory device: NAME.EXT files\n"
    "                               (name 1-4 characters, extension 0-102) and NAME directories; a\n"
    "                               read-only file has mode 0444, the others 0644 (chmod to one or the\n"
    "                               other sets or clears the read-only attribute; any other mode is\n"
    "                               EPERM); st_blocks counts the pages a file takes in 512-byte blocks\n"
    "  MOUNTPOINT/ROM/pages/        the raw data pages (NNN) of every memory device, device CRC\n"
    "                               checked where the device sends one (EPROM, counter, recorder, A-D,\n"
    "                               SHA), read twice and compared where it does not (NVRAM, EEPROM;\n"
    "                               reads that keep disagreeing give EIO), and the status pages of\n"
    "                               EPROM devices (status-NN); read only\n"
    "A file is written to the device when it is closed, whole (on EPROM devices in one program\n"
    "job), or not at all; a changed file is replaced in one step, so a cut leaves the old or the new\n"
    "contents. A reader gets the one version there was when it opened the file.\n"
    "A file whose name the device cannot hold (the temporary files of sed -i, rsync and editors) is\n"
    "kept in the mount's memory, at most as many bytes as the device has room for, and written to\n"
    "the device when it is renamed onto a name it can hold, replacing a file there in one step; it\n"
    "is gone when the mount ends. The device keeps no times: the mount shows the times a program set\n"
    "(touch, cp -p, rsync) and the time of the last write through it, else its own start, for as\n"
    "long as it runs. Every operation is\n"
    "one session on the port, so other programs' zumf commands get the port between operations\n"
    "(their changes show within a second). Errors: ENAMETOOLONG (name over 4 characters),\n"
    "EINVAL (a character or extension the format cannot hold), ENOSPC (device full, checked before\n"
    "anything is written), ENOTEMPTY, EACCES (read-only file), EROFS (--ro), EXDEV (rename into\n"
    "another directory), ENODEV or EIO (the device or its adapter went away, files/ too), EROFS on an\n"
    "EPROM device the port cannot program (the serial line), EPERM (a mode the device cannot hold),\n"
    "EBUSY (the port stays busy).";

// Filled by the parser and read when the command runs, so it is held by a shared_ptr across both.
struct MountArgs {
    std::string mountpoint;
    bool read_only = false;
};

void RunMount(const Context &ctx, Output &out, const MountArgs &args) {
    const std::string &mp = args.mountpoint;
    struct stat st {};
    if (stat(mp.c_str(), &st) != 0) {
        // Copied at once, because the string building below may change errno.
        const int error = errno;
        // What stat gives for a FUSE mount whose process has gone. The path itself is valid, so
        // this is a failed operation and not a usage error.
        if (error == ENOTCONN)
            throw Failure(kExitFailed, mp + ": " + std::strerror(error) +
                                           ": a mount left by a zumf mount that was killed; clear it with: fusermount3 -u " +
                                           mp);
        throw Failure::Usage(mp + ": " + std::strerror(error));
    }
    if (!S_ISDIR(st.st_mode)) throw Failure::Usage(mp + ": not a directory");

    // Every operation waits for a busy port itself (and tells the caller EBUSY), without notes on
    // the mount's stderr; a port busy at the start fails the mount at once.
    Session::SetBusyWait(std::chrono::milliseconds(0), false);
    // Declared ahead of the libfuse owner below, so it is destroyed after it. The busy wait set
    // just above replaces the one Run took from --wait.
    BusFileSystem fs(ctx, args.read_only);
    try {
        // Start scans once, without the retry loop that later operations use, so a busy port shows
        // up here before anything is mounted.
        fs.Start();
    } catch (Failure &failure) {
        if (PortBusy(failure)) {
            Failure busy(kExitFailed, std::string(failure.what()) + " (" + std::strerror(EBUSY) +
                                          "): nothing mounted; end the other program's session and try again");
            busy.has_code = true;
            busy.code = 0;
            // Keeps the details of the original failure and adds the errno name beside them.
            busy.extra = failure.extra;
            busy.extra["errno"] = "EBUSY";
            throw busy;
        }
        throw;
    }

    // With default_permissions the kernel checks access against the modes GetAttr reports, so a
    // 0444 file is refused to ordinary users before Open is called. BusFileSystem still checks for
    // itself, as root passes the kernel's check.
    std::string options = "-ofsname=zumf,subtype=zumf,default_permissions";
    if (args.read_only) options += ",ro";
    std::vector<std::string> words = {"zumf", options};
    std::vector<char *> argv;
    // The pointers refer into words, which must not change until fuse_new has read them. The first
    // word takes the program name's place and is not parsed as an option.
    for (std::string &w : words) argv.push_back(&w[0]);
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    // The last argument becomes the private_data that Fs() casts back to BusFileSystem in each
    // callback.
    struct fuse *f = fuse_new(&fargs, &BusFileSystem::Operations(), sizeof(fuse_operations), &fs);
    fuse_opt_free_args(&fargs);  // fuse_new may have copied them
    if (!f) throw Failure(kExitFailed, "cannot set up the file system (libfuse's message above)");
    // Destroys the libfuse object on every way out from here, exceptions included. It does not
    // unmount, so each path after a successful fuse_mount calls fuse_unmount itself.
    std::unique_ptr<struct fuse, void (*)(struct fuse *)> owner(f, fuse_destroy);
    if (fuse_mount(f, mp.c_str()) != 0)
        throw Failure(kExitFailed, mp + ": cannot mount (libfuse's message above; /dev/fuse and fusermount3 are needed)");
    fuse_session *se = fuse_get_session(f);
    // These handlers turn SIGINT and SIGTERM into an orderly end of the loop.
    // BusFileSystem::WithDevice relies on that too: it sends the process SIGTERM when a signal has
    // interrupted a device job.
    if (fuse_set_signal_handlers(se) != 0) {
        fuse_unmount(f);
        throw Failure(kExitFailed, "cannot install the signal handlers");
    }
    // Left out with --json, where stdout carries a single object. std::endl flushes, so a script
    // waiting for this line sees it while the loop is running.
    if (!out.json()) std::cout << "mounted port " << PortText(ResolvePort(ctx.port)) << " at " << mp << std::endl;
    // Callbacks arrive on several threads; the mutex in BusFileSystem lets one operation through
    // at a time.
    const int loop = fuse_loop_mt(f, 0);
    fuse_remove_signal_handlers(se);
    fuse_unmount(f);
    out.result()["mountpoint"] = mp;
    out.result()["read_only"] = args.read_only;
    out.result()["unmounted"] = true;
    // Checked after the unmount, so a failed loop leaves no mount behind. Only negative values are
    // errors, holding a negated errno.
    if (loop < 0) throw Failure(kExitFailed, mp + ": the file system loop failed: " + std::strerror(-loop));
    out.Text("unmounted " + mp);
}

}  // namespace

void AddMountCommand(CLI::App &app, Context &ctx) {
    // The options write into this object after the function has returned; the copies of the
    // pointer in the closures keep it alive.
    auto args = std::make_shared<MountArgs>();
    CLI::App *mount = app.add_subcommand("mount", "Show the devices of the port as files (FUSE) until unmounted");
    mount->footer(kMountHelp);
    mount->add_option("MOUNTPOINT", args->mountpoint, "An existing directory")->required();
    mount->add_flag("--ro", args->read_only, "Read only: every change fails with EROFS");
    // Runs during parsing and only stores the work. The mount starts once Run has the complete
    // command line, including global options written after the command.
    mount->callback([&ctx, args] { ctx.run = [&ctx, args](Output &out) { RunMount(ctx, out, *args); }; });
}

}  // namespace zumf_tool
