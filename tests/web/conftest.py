# SPDX-License-Identifier: MIT
"""A `zumf serve` on a simulated bus for the JSON API and page tests, and the check of every answer
against doc/openapi.yaml.

Environment: ZUMF_TOOL the zumf program; ZUMF32_LIBRARY (optional) the library, for the binding
session that holds a port; PYTHONPATH reaching bindings/python.
"""
import importlib.util
import json
import os
import pathlib
import re
import signal
import subprocess
import urllib.error
import urllib.request

import pytest
import yaml

HERE = pathlib.Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent.parent
DOC_DIR = SOURCE_DIR / "doc"
TOKEN = "page-test-token-5f1c"

# The simulated bus of the other Python tests (tests/python/conftest.py), under its own name.
_spec = importlib.util.spec_from_file_location("sim_bus", SOURCE_DIR / "tests" / "python" / "conftest.py")
sim_bus = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(sim_bus)
make_rom = sim_bus.make_rom


def tool():
    path = os.environ.get("ZUMF_TOOL")
    if not path:
        pytest.skip("ZUMF_TOOL names no zumf program")
    return path


class Server:
    """zumf serve on a free loopback port, with a token; stopped by SIGTERM."""

    def __init__(self, bus, *options, token=TOKEN):
        self.bus, self.token = bus, token
        args = [tool(), "serve", "--listen", "127.0.0.1:0", *options]
        if token:
            token_file = bus.folder / "token"
            token_file.write_text(token + "\n")
            token_file.chmod(0o600)
            args += ["--token-file", str(token_file)]
        self.process = subprocess.Popen(args, env=dict(os.environ, **bus.env), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.match(r"listening on (\S+)", line)
        if not match:
            self.process.kill()
            raise AssertionError(f"zumf serve did not start: {line!r} {self.process.stderr.read()}")
        self.url = match.group(1)

    def request(self, method, path, body=None, token=None, headers=None):
        """(status, headers, body bytes) of one plain HTTP request."""
        sent = dict(headers or {})
        token = self.token if token is None else token
        if token:
            sent["Authorization"] = "Bearer " + token
        if body is not None:
            sent.setdefault("Content-Type", "application/octet-stream")
        request = urllib.request.Request(self.url + path, data=body, method=method, headers=sent)
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                return response.status, response.headers, response.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()

    def tool(self, *args, stdin=None):
        """zumf run on the served bus, from the shell as a user would."""
        return subprocess.run([tool(), *args], env=dict(os.environ, **self.bus.env), input=stdin,
                              capture_output=True, text=True, timeout=60)

    def stop(self):
        """SIGTERM; the server ends cleanly (exit 0, and in the sanitizer build nothing reported)."""
        if self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        errors = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        assert self.process.returncode == 0, f"zumf serve ended with {self.process.returncode}: {errors}"


@pytest.fixture
def bus(tmp_path, monkeypatch):
    sim = sim_bus.SimBus(tmp_path, "fallback")
    for key, value in sim.env.items():
        monkeypatch.setenv(key, value)
    return sim


@pytest.fixture
def serve(bus):
    """Starts servers on the bus (options as zumf serve takes them); all stopped at the end."""
    servers = []

    def start(*options, token=TOKEN):
        server = Server(bus, *options, token=token)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


class OpenApi:
    """doc/openapi.yaml: finds the operation of a request and validates its answer."""

    def __init__(self):
        self.document = yaml.safe_load((DOC_DIR / "openapi.yaml").read_text())
        self.schema = json.loads((DOC_DIR / "zumf-json-schema.json").read_text())
        self.routes = []
        for template, item in self.document["paths"].items():
            pattern = re.escape(template)
            for name in re.findall(r"\{(\w+)\}", template):
                pattern = pattern.replace(re.escape("{" + name + "}"), "(.*)" if name == "path" else "([^/]+)")
            self.routes.append((re.compile("^" + pattern + "$"), template, item))
        self.seen = set()

    def operation(self, method, path):
        bare = path.split("?", 1)[0]
        for pattern, template, item in self.routes:
            if pattern.match(bare) and method.lower() in item:
                return template, item[method.lower()]
        raise AssertionError(f"{method} {bare}: not in doc/openapi.yaml")

    def validator(self, schema):
        import jsonschema

        base = (DOC_DIR / "openapi.yaml").resolve().as_uri()
        store = {(DOC_DIR / "zumf-json-schema.json").resolve().as_uri(): self.schema, base: self.document}
        resolver = jsonschema.RefResolver(base, self.document, store=store)
        return jsonschema.Draft202012Validator(schema, resolver=resolver)

    def check_failure(self, where, headers, body):
        """Problems of an error answer outside the documented paths (an unknown request)."""
        if not (headers.get("Content-Type") or "").startswith("application/json"):
            return [f"{where}: not JSON"]
        validator = self.validator(self.document["components"]["schemas"]["Failure"])
        return [f"{where}: {e.message}" for e in validator.iter_errors(json.loads(body))]

    def check(self, method, path, status, headers, body):
        """Problems of one answer against its operation's response for the status."""
        template, operation = self.operation(method, path)
        self.seen.add((method.upper(), template, status))
        where = f"{method} {path} -> {status}"
        response = operation["responses"].get(str(status))
        if response is None:
            return [f"{where}: status not documented"]
        if "$ref" in response:
            response = self.document["components"]["responses"][response["$ref"].rsplit("/", 1)[1]]
        media = (headers.get("Content-Type") or "").split(";")[0].strip()
        content = response.get("content", {})
        if media not in content:
            return [f"{where}: content type {media!r} not documented ({sorted(content)})"]
        if media != "application/json":
            return []
        try:
            document = json.loads(body)
        except ValueError:
            return [f"{where}: not JSON: {body[:200]!r}"]
        validator = self.validator(content[media]["schema"])
        return [f"{where}: {'/'.join(map(str, e.absolute_path))}: {e.message}" for e in validator.iter_errors(document)]


@pytest.fixture(scope="session")
def openapi():
    return OpenApi()
