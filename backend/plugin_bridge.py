"""Runs one generation plugin for the workbench.

The workbench starts this script with a Python interpreter, writes one JSON
request on its standard input and reads one JSON answer from its output:

    request:  {"plugin_path": "...", "prompt": "...", "output_dir": "...",
               "task_id": 7, "params": {...}, "references": [...], "action": "..."}
    answer:   {"ok": true, "path": "<saved file>", "info": {...}}
              {"ok": false, "error": "<message>", "trace": "<details>"}

The plugin is the Python file named by "plugin_path". For a request without
an "action" the bridge calls its function ``generate(request)``; with an
action it calls the plugin function of that name. The function gets the whole
request as a dict and returns either the path of the file it saved or a dict
with at least "path" (and optionally "ok", "error", "info", "models",
"model_config"). Raising an exception fails the generation with its message.

Whatever the plugin itself prints (its own prints, warnings, the output of
programs it starts) is kept off the answer stream and returned in "trace",
so that the workbench always reads exactly one JSON object. The exit status
is 0 for a successful answer and 1 otherwise.
"""

import importlib.util
import json
import os
import sys
import tempfile
import traceback

TRACE_LIMIT = 8000


def _answer(payload, stream):
    stream.write(json.dumps(payload))
    stream.write("\n")
    stream.flush()
    return 0 if payload.get("ok") else 1


def _load_plugin(path):
    directory = os.path.dirname(os.path.abspath(path))
    # Plugins import their sibling modules by plain name.
    if directory not in sys.path:
        sys.path.insert(0, directory)
    spec = importlib.util.spec_from_file_location("workbench_plugin", path)
    if spec is None or spec.loader is None:
        raise RuntimeError("cannot load plugin %s" % path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


def _entry_point(module, action):
    name = action or "generate"
    if not name.isidentifier() or name.startswith("_"):
        raise RuntimeError("unsupported plugin action: %s" % name)
    function = getattr(module, name, None)
    if not callable(function):
        raise RuntimeError("plugin has no function %s()" % name)
    return function


def _normalize(result):
    if isinstance(result, str):
        return {"ok": True, "path": result}
    if not isinstance(result, dict):
        raise RuntimeError("plugin returned %s instead of a path or a dict" % type(result).__name__)
    answer = {"ok": bool(result.get("ok", True))}
    for key in ("path", "error", "trace"):
        value = result.get(key)
        if value is not None:
            answer[key] = str(value)
    for key in ("info", "models", "model_config"):
        if result.get(key) is not None:
            answer[key] = result[key]
    if not answer["ok"] and not answer.get("error"):
        answer["error"] = "plugin reported a failure"
    return answer


class _CapturedOutput:
    """Sends everything written to file descriptors 1 and 2 into a file."""

    def __enter__(self):
        sys.stdout.flush()
        sys.stderr.flush()
        self.file = tempfile.TemporaryFile()
        self.saved = (os.dup(1), os.dup(2))
        os.dup2(self.file.fileno(), 1)
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        except Exception:  # a plugin may have closed or replaced the streams
            pass
        os.dup2(self.saved[0], 1)
        os.dup2(self.saved[1], 2)
        os.close(self.saved[0])
        os.close(self.saved[1])
        return False

    def text(self):
        self.file.seek(0)
        data = self.file.read()
        self.file.close()
        return data[-TRACE_LIMIT:].decode("utf-8", errors="replace")


def main():
    stdout = sys.stdout
    try:
        request = json.loads(sys.stdin.read())
    except ValueError as exc:
        return _answer({"ok": False, "error": "invalid request: %s" % exc}, stdout)
    if not isinstance(request, dict):
        return _answer({"ok": False, "error": "invalid request: not an object"}, stdout)
    plugin_path = request.get("plugin_path")
    if not isinstance(plugin_path, str) or not os.path.isfile(plugin_path):
        return _answer({"ok": False, "error": "plugin file not found: %s" % plugin_path}, stdout)

    answer = None
    details = ""
    with _CapturedOutput() as captured:
        try:
            function = _entry_point(_load_plugin(plugin_path), request.get("action") or "")
            answer = _normalize(function(request))
        except BaseException as exc:  # SystemExit from a plugin is a failure too
            message = str(exc).strip() or type(exc).__name__
            answer = {"ok": False, "error": message}
            details = traceback.format_exc()
    output = captured.text()
    trace = "\n".join(part for part in (answer.get("trace", ""), details, output) if part)
    if trace:
        answer["trace"] = trace[-TRACE_LIMIT:]
    try:
        return _answer(answer, stdout)
    except (TypeError, ValueError) as exc:
        return _answer({"ok": False, "error": "plugin answer is not JSON: %s" % exc}, stdout)


if __name__ == "__main__":
    sys.exit(main())
