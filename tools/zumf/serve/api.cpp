// SPDX-License-Identifier: MIT
// The JSON API: each request takes its port for its own duration and runs one of the tool's
// commands on it, answering with the document `zumf --json` prints for it.
#include "api.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>

#include "../commands.h"
#include "../file_commands.h"

namespace zumf_tool {

namespace {

using httplib::Request;
using httplib::Response;

constexpr char kJsonType[] = "application/json";
constexpr char kBytesType[] = "application/octet-stream";
constexpr int kStatusOk = 200;
constexpr int kStatusCreated = 201;
constexpr int kStatusBadRequest = 400;
constexpr int kStatusForbidden = 403;
constexpr int kStatusNotFound = 404;
constexpr int kStatusConflict = 409;
constexpr int kStatusTooLarge = 413;
constexpr int kStatusServerError = 500;
constexpr int kStatusDeviceFull = 507;
constexpr long kMaxPage = 255;

// The prefix of every route that names a device: its port, then its registration number.
#define ZUMF_API_DEVICE R"(/api/v1/ports/(\d{1,2}):(\d{1,2})/devices/([0-9A-Fa-f]{16}))"

// A request refused before it reaches a device, with the status that says why.
struct Refusal {
    int status;
    Failure failure;
};

void SendJson(Response &res, int status, const Json &doc) {
    res.status = status;
    res.set_content(doc.dump(2) + "\n", kJsonType);
}

bool Flag(const Request &req, const char *name) { return req.has_param(name) && req.get_param_value(name) == "1"; }

std::string UpperRom(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// A path on the device names a directory when it is empty, ends in '/', or its last name has no
// extension or the directory extension.
bool NamesDirectory(const std::string &path) {
    if (path.empty() || path.back() == '/') return true;
    const std::vector<std::string> parts = SplitPath(path);
    if (parts.empty()) return true;
    const std::string &leaf = parts.back();
    const size_t dot = leaf.find('.');
    return dot == std::string::npos || leaf.substr(dot + 1) == std::to_string(kExtensionDirectory);
}

// The bytes of a cat result's "data".
std::vector<uint8_t> DataOf(const Output &out) {
    return ParseHexBytes(out.Document().value("data", std::string()), "file data");
}

// The name in a Host header: "[::1]:7530" gives ::1, "127.0.0.1:7530" 127.0.0.1.
std::string HostName(const std::string &host) {
    if (!host.empty() && host[0] == '[') return host.substr(1, host.find(']') - 1);
    return host.substr(0, host.find(':'));
}

// A write a page of another site made the browser send (a form, a script): without a token on the
// server nothing else would keep it out. Browsers name where a request comes from in Origin and
// Sec-Fetch-Site; programs like curl send neither.
bool FromAnotherSite(const Request &req, const ApiHost &api_host) {
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") return true;
    const std::string host = req.get_header_value("Host");
    if (api_host.browser_host && (req.has_header("Origin") || !site.empty()) && !api_host.browser_host(HostName(host)))
        return true;
    if (!req.has_header("Origin")) return false;
    const std::string origin = req.get_header_value("Origin");
    return origin != "http://" + host && origin != "https://" + host;
}

class Api {
  public:
    explicit Api(ApiHost host) : host_(std::move(host)) {}

    // What a request's handler does once its port is taken: fills out (and answers with the
    // status it returns), or fills the response itself and returns 0.
    using Body = std::function<int(const Context &, Output &, Response &)>;

    void Run(const Request &req, Response &res, bool write, const Body &body) const {
        Output out(true);
        try {
            const Port port = PortOf(req);
            if (write && host_.read_only)
                throw Refusal{kStatusForbidden, Failure(kExitFailed, "the server is read-only (--ro): writes are refused")};
            if (write && FromAnotherSite(req, host_))
                throw Refusal{kStatusForbidden, Failure(kExitFailed, "a write from a page of another site is refused")};
            Context ctx;
            ctx.port = PortText(port);
            ctx.json = true;
            int status = kStatusOk;
            host_.with_port(port, [&] { status = body(ctx, out, res); });
            if (status != 0) SendJson(res, status, out.Document());
        } catch (const Refusal &refusal) {
            SendJson(res, refusal.status, out.FailureDocument(refusal.failure));
        } catch (const Failure &failure) {
            SendJson(res, HttpStatusOf(failure), out.FailureDocument(failure));
        } catch (const std::exception &e) {
            SendJson(res, kStatusServerError, out.FailureDocument(Failure(kExitFailed, e.what())));
        }
    }

    void Ports(Response &res) const {
        Json ports = Json::array();
        for (const Port &port : host_.ports)
            ports.push_back({{"port", {{"type", port.type}, {"number", port.number}}},
                             {"name", PortText(port)},
                             {"read_only", host_.read_only}});
        Output out(true);
        out.result()["ports"] = ports;
        SendJson(res, kStatusOk, out.Document());
    }

  private:
    Port PortOf(const Request &req) const {
        Port port;
        port.type = static_cast<int16_t>(ParseNumber(req.matches[1].str(), 0, 15, "port type"));
        port.number = static_cast<int16_t>(ParseNumber(req.matches[2].str(), 0, 15, "port number"));
        for (const Port &served : host_.ports)
            if (served.type == port.type && served.number == port.number) return port;
        throw Refusal{kStatusNotFound, Failure(kExitFailed, "port " + PortText(port) + " is not served here")};
    }

    ApiHost host_;
};

// The family record of a device that answers on the bus (`zumf info`, which also describes
// devices that are not there).
int DeviceRecord(const Context &ctx, Output &out, const std::string &rom_text) {
    const RomCode rom = ParseRom(rom_text);
    Session session(ResolvePort(ctx.port));
    session.Select(rom);
    if (QXStrongAccess(session.handle(), session.state()) != 1) {
        Failure f(kExitFailed, "device " + RomHex(rom) + " is not on port " + ctx.port);
        f.extra["diagnosis"] = "absent";
        throw f;
    }
    DescribeDevice(session, rom, out);
    return kStatusOk;
}

// A write too large for the device even when empty (413) or only for what it holds now (507).
Failure PutFailure(const Context &ctx, const std::string &rom, size_t length, const Failure &failure) {
    if (!failure.has_code || failure.layer != ZUMF_LAYER_FILE || failure.code != ZUMF_FS_NO_SPACE) return failure;
    Session session(ResolvePort(ctx.port));
    session.Select(ParseRom(rom));
    const FamilyRecord family = ReadFamilyRecord(session);
    // The root directory keeps one page; EPROM writes need one more to move it to.
    const long file_pages = static_cast<long>(family.pages) - 1 - (IsEprom(family) ? 1 : 0);
    if (static_cast<long>(length) <= file_pages * kBytesPerPage) return failure;
    Failure f = failure;
    f.extra["too_large"] = true;
    f.extra["capacity"] = std::max(0L, file_pages * kBytesPerPage);
    return f;
}

void RegisterFileRoutes(httplib::Server &server, const std::shared_ptr<const Api> &api) {
    server.Get(ZUMF_API_DEVICE "/files(/.*)?", [api](const Request &req, Response &res) {
        const std::string rom = UpperRom(req.matches[3]), path = req.matches[4].str();
        const bool recursive = Flag(req, "recursive");
        api->Run(req, res, false, [&](const Context &ctx, Output &out, Response &reply) {
            if (NamesDirectory(path)) {
                LsCommand(ctx, out, rom, path, recursive);
                return kStatusOk;
            }
            CatCommand(ctx, out, rom, path);
            const std::vector<uint8_t> data = DataOf(out);
            reply.status = kStatusOk;
            reply.set_content(std::string(data.begin(), data.end()), kBytesType);
            return 0;
        });
    });
    server.Put(ZUMF_API_DEVICE "/files(/.*)", [api](const Request &req, Response &res) {
        const std::string rom = UpperRom(req.matches[3]), path = req.matches[4].str();
        const bool replace = Flag(req, "replace");
        api->Run(req, res, true, [&](const Context &ctx, Output &out, Response &) {
            if (req.body.size() > kMaxDataLength) {
                Failure f(kExitFailed, "a file holds at most " + std::to_string(kMaxDataLength) + " bytes");
                f.extra["too_large"] = true;
                throw f;
            }
            const std::vector<uint8_t> data(req.body.begin(), req.body.end());
            try {
                PutCommand(ctx, out, rom, path, data, replace);
            } catch (const Failure &failure) {
                throw PutFailure(ctx, rom, data.size(), failure);
            }
            return kStatusCreated;
        });
    });
    server.Delete(ZUMF_API_DEVICE "/files(/.*)", [api](const Request &req, Response &res) {
        const std::string rom = UpperRom(req.matches[3]), path = req.matches[4].str();
        api->Run(req, res, true, [&](const Context &ctx, Output &out, Response &) {
            if (NamesDirectory(path))
                RmdirCommand(ctx, out, rom, path);
            else
                RmCommand(ctx, out, rom, path);
            return kStatusOk;
        });
    });
    // Rename within the directory: POST .../files/PATH?rename=NEWNAME.
    server.Post(ZUMF_API_DEVICE "/files(/.*)", [api](const Request &req, Response &res) {
        const std::string rom = UpperRom(req.matches[3]), path = req.matches[4].str();
        const std::optional<std::string> new_name =
            req.has_param("rename") ? std::optional<std::string>(req.get_param_value("rename")) : std::nullopt;
        api->Run(req, res, true, [&](const Context &ctx, Output &out, Response &) {
            if (!new_name) throw Failure::Usage("POST on a file renames it: give ?rename=NEWNAME");
            MvCommand(ctx, out, rom, path, *new_name);
            return kStatusOk;
        });
    });
    server.Post(ZUMF_API_DEVICE "/directories(/.*)", [api](const Request &req, Response &res) {
        const std::string rom = UpperRom(req.matches[3]), path = req.matches[4].str();
        api->Run(req, res, true, [&](const Context &ctx, Output &out, Response &) {
            MkdirCommand(ctx, out, rom, path);
            return kStatusCreated;
        });
    });
}

}  // namespace

int HttpStatusOf(const Failure &failure) {
    if (PortBusy(failure)) return kStatusConflict;
    if (failure.exit_code == kExitUsage) return kStatusBadRequest;
    if (failure.extra.value("too_large", false)) return kStatusTooLarge;
    if (failure.extra.value("diagnosis", std::string()) == "absent") return kStatusNotFound;
    if (failure.has_code && failure.layer == ZUMF_LAYER_FILE) {
        switch (failure.code) {
            case ZUMF_FS_NOT_FOUND:
            case ZUMF_FS_CHDIR_FAILED: return kStatusNotFound;
            case ZUMF_FS_EXISTS:
            case ZUMF_FS_DIR_NOT_EMPTY: return kStatusConflict;
            case ZUMF_FS_NO_SPACE: return kStatusDeviceFull;
            case ZUMF_FS_DEVICE_UNUSABLE:  // no memory, or an extension this memory type does not carry
            case ZUMF_FS_BAD_NAME:
            case ZUMF_FS_DEPTH_LIMIT: return kStatusBadRequest;
            case ZUMF_FS_READ_ONLY:
            case ZUMF_FS_ADD_FILE_TERMINATED: return kStatusForbidden;
            default: break;
        }
    }
    // A family the library does not list has no record to give.
    if (failure.has_code && failure.layer == ZUMF_LAYER_NET && failure.code == ZUMF_NET_NOT_AVAILABLE &&
        failure.extra.value("call", std::string()) == "QXGetFamilySpec")
        return kStatusNotFound;
    return kStatusServerError;
}

void RegisterApiRoutes(httplib::Server &server, const ApiHost &host) {
    auto api = std::make_shared<const Api>(host);
    server.Get("/api/v1/ports", [api](const Request &, Response &res) { api->Ports(res); });
    server.Get(R"(/api/v1/ports/(\d{1,2}):(\d{1,2})/devices)", [api](const Request &req, Response &res) {
        const bool alarm = Flag(req, "alarm");
        const std::string family = req.has_param("family") ? req.get_param_value("family") : "";
        api->Run(req, res, false, [&](const Context &ctx, Output &out, Response &) {
            SearchCommand(ctx, out, alarm, family);
            return kStatusOk;
        });
    });
    server.Get(ZUMF_API_DEVICE, [api](const Request &req, Response &res) {
        const std::string rom = UpperRom(req.matches[3]);
        api->Run(req, res, false, [&](const Context &ctx, Output &out, Response &) { return DeviceRecord(ctx, out, rom); });
    });
    server.Get(ZUMF_API_DEVICE "/space", [api](const Request &req, Response &res) {
        const std::string rom = UpperRom(req.matches[3]);
        api->Run(req, res, false, [&](const Context &ctx, Output &out, Response &) {
            DfCommand(ctx, out, rom);
            return kStatusOk;
        });
    });
    server.Get(ZUMF_API_DEVICE R"(/pages/(\d+))", [api](const Request &req, Response &res) {
        const std::string rom = UpperRom(req.matches[3]), page = req.matches[4].str();
        api->Run(req, res, false, [&](const Context &ctx, Output &out, Response &) {
            RawPageCommand(ctx, out, rom, static_cast<int>(ParseNumber(page, 0, kMaxPage, "page")));
            return kStatusOk;
        });
    });
    RegisterFileRoutes(server, api);
}

}  // namespace zumf_tool
