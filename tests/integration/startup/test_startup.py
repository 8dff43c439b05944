"""Start-up of the real node as a process: language, node name, shutdown by signal and
the crash notice with its report file."""
import os
import signal
import socket
import tomllib

import pytest

import harness

NAME_LINE = r"^Using node name from "
CTRL_C_LINE = "[INFO @ main:246]: Ctrl-C received, exiting..."


_master_uri = None


@pytest.fixture(autouse=True)
def silent_master():
    """A ROS master address that accepts connections and never answers: a node started
    against it stays in the ROS client start for as long as the test needs, which keeps
    these tests about the steps before it."""
    global _master_uri
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen(64)
        _master_uri = f"http://127.0.0.1:{s.getsockname()[1]}"
        yield _master_uri
        _master_uri = None


def quiet_env(tmpdir, lang=None, **extra):
    """Node environment: the silent master, reports in `tmpdir`, colour off unless forced."""
    e = dict(os.environ)
    for k in ("LANG", "LANGUAGE", "LC_ALL", "CLICOLOR_FORCE", "CLICOLOR", "NO_COLOR", "ROS_NODE_NAME",
              "KORV_PANIC_DEBUG", "SPDLOG_LEVEL"):
        e.pop(k, None)
    e["ROS_MASTER_URI"] = _master_uri
    e["ROS_IP"] = "127.0.0.1"
    e["ROS_HOME"] = str(tmpdir)
    e["TMPDIR"] = str(tmpdir)
    if lang is not None:
        e["LANG"] = lang
    e.update({k: str(v) for k, v in extra.items()})
    return e


def run_until_name(env, procs, name="qornode_arm", args=None, preexec_fn=None):
    p = harness.start_node(env, name=name, args=args, preexec_fn=preexec_fn)
    procs.append(p)
    p.wait_for(NAME_LINE, "out", timeout=30)
    return p


def stop_with(p, sig):
    p.signal(sig)
    assert p.wait_exit(30) == 0
    p.wait_for(r"Ctrl-C received, exiting\.\.\.$", "out", timeout=5)


@pytest.mark.parametrize("lang, tag, reason, start_text", [
    ("zh_CN.UTF-8", "zh-CN", " because LANG=zh_CN.UTF-8", "ROS初始化开始。"),
    ("zh_TW.UTF-8", "zh-CN", " because LANG=zh_TW.UTF-8", "ROS初始化开始。"),
    ("ZH_CN.UTF-8", "en-US", " because LANG=ZH_CN.UTF-8", "ROS initialization started."),
    ("C.UTF-8", "en-US", " because LANG=C.UTF-8", "ROS initialization started."),
    ("", "en-US", " because LANG=", "ROS initialization started."),
    (None, "en-US", " because LANG is not set", "ROS initialization started."),
])
def test_language_from_lang(tmp_path, procs, lang, tag, reason, start_text):
    p = run_until_name(quiet_env(tmp_path, lang), procs)
    stop_with(p, signal.SIGTERM)
    out = p.lines["out"]
    assert out[:4] == ["Setting language to " + tag + reason, "", start_text,
                       "Using node name from ROS1 argument: qornode_arm"]
    assert out[-1] == CTRL_C_LINE
    assert harness.reports(tmp_path) == []


@pytest.mark.parametrize("args, env_name, line", [
    (["__name:=a", "__node:=b"], None, "Using node name from ROS1 argument: a"),
    (["__node:=b", "__name:=a"], None, "Using node name from argument: b"),
    (["__name:="], None, "Using node name from ROS1 argument: "),
    (["__name:", "x", "__node:=arm2"], "arm1", "Using node name from argument: arm2"),
    ([], "arm1", "Using node name from environment: arm1"),
])
def test_node_name_sources(tmp_path, procs, args, env_name, line):
    extra = {"ROS_NODE_NAME": env_name} if env_name is not None else {}
    p = run_until_name(quiet_env(tmp_path, **extra), procs, name=None, args=args)
    assert p.lines["out"][3] == line
    stop_with(p, signal.SIGINT)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_each_shutdown_signal_ends_with_status_zero(tmp_path, procs, sig):
    p = run_until_name(quiet_env(tmp_path), procs)
    stop_with(p, sig)
    assert p.count(r"Ctrl-C received") == 1
    assert p.text("err") == ""


def test_coloured_start_when_colour_is_forced(tmp_path, procs):
    p = run_until_name(quiet_env(tmp_path, "C.UTF-8", CLICOLOR_FORCE=1), procs)
    p.signal(signal.SIGTERM)
    assert p.wait_exit(30) == 0
    out = p.lines["out"]
    assert out[0] == "\x1b[32mSetting language to en-US because LANG=C.UTF-8\x1b[0m"
    assert out[2] == "\x1b[32mROS initialization started.\x1b[0m"
    assert out[3] == "\x1b[36mUsing node name from ROS1 argument: qornode_arm\x1b[0m"
    assert out[-1] == "\x1b[37m[INFO @ main:246]: \x1b[32mCtrl-C received, exiting...\x1b[0m\x1b[37m\x1b[0m"


NOTICE_EN = ("qornode_arm had a problem and crashed with reason: \n\nNo node name found\n"
             "Please check the crash reason to make sure you are using this program correctly.\n\n"
             "You can check the FAQ section on the KORVANE official documentation site for potential causes.\n\n"
             "Generated report file at \"{path}\". \n\n")
NOTICE_ZH = ("qornode_arm 因为下列原因意外退出: \n\nNo node name found\n请检查崩溃原因，确保您正确使用本程序。\n\n"
             "您可以前往 KORVANE 官方文档网站的 FAQ 部分查看潜在的问题原因。\n\n"
             "生成报告文件于 \"{path}\". \n\n")


def read_report(path):
    with open(path, "rb") as f:
        return tomllib.load(f)


def crash_without_name(tmp_path, procs, lang=None, **extra):
    p = harness.start_node(quiet_env(tmp_path, lang, **extra), name=None)
    procs.append(p)
    return p, p.wait_exit(30)


@pytest.mark.parametrize("lang, notice", [(None, NOTICE_EN), ("z", NOTICE_EN), ("zh_CN.UTF-8", NOTICE_ZH)])
def test_no_node_name_is_fatal_with_notice_and_report(tmp_path, procs, lang, notice):
    p, rc = crash_without_name(tmp_path, procs, lang)
    assert rc == 1
    assert p.lines["out"][-2:] == ["Debug: No __node:= or __name:= found in arguments",
                                   "Debug: No ROS_NODE_NAME environment variable found"]
    files = harness.reports(tmp_path)
    assert len(files) == 1
    path = os.path.join(str(tmp_path), files[0])
    assert p.text("err", plain=False) + "\n" == notice.format(path=path)
    report = read_report(path)
    assert list(report) == ["name", "operating_system", "crate_version", "explanation", "cause", "method",
                            "backtrace"]
    assert report["name"] == "qornode_arm"
    assert report["crate_version"] == "1.0.0"
    assert report["cause"] == "No node name found"
    assert report["method"] == "Panic"
    assert report["explanation"].startswith("Panic occurred in file '")
    assert "node_name.cpp' at line " in report["explanation"]
    assert report["explanation"].endswith("\n")
    first = report["backtrace"].splitlines()[0]
    assert first.startswith("   0: ") and " - fatal(" in first
    assert "resolve_node_name" in report["backtrace"]


def red_lines_and_red_notice(p, tmp_path):
    out = p.lines["out"]
    assert out[-2:] == ["\x1b[31mDebug: No __node:= or __name:= found in arguments\x1b[0m",
                        "\x1b[31mDebug: No ROS_NODE_NAME environment variable found\x1b[0m"]
    err = p.text("err", plain=False)
    assert err.startswith("\x1b[31mqornode_arm had a problem and crashed with reason: ")
    assert err.endswith("\x1b[0m")


def debug_form_shows_the_report_text(p, tmp_path):
    files = harness.reports(tmp_path)
    assert len(files) == 1
    with open(os.path.join(str(tmp_path), files[0]), encoding="utf-8") as f:
        content = f.read()
    assert p.text("err", plain=False) + "\n" == "Debug panic: " + content + "\n"


def report_on_stderr_without_a_temp_dir(p, tmp_path):
    err = p.text("err", plain=False)
    toml_text, _, notice = err.partition("\n\nqornode_arm had a problem")
    assert toml_text.startswith('name = "qornode_arm"\n')
    assert 'cause = "No node name found"' in toml_text
    assert notice.endswith('Generated report file at "<Failed to store file to disk>". \n')
    assert harness.reports(tmp_path) == []


@pytest.mark.parametrize("extra, check", [
    ({"CLICOLOR_FORCE": 1}, red_lines_and_red_notice),
    ({"KORV_PANIC_DEBUG": "0"}, debug_form_shows_the_report_text),
    ({"TMPDIR": "{tmp}/missing"}, report_on_stderr_without_a_temp_dir),
], ids=["colour forced", "debug form", "missing temp dir"])
def test_crash_notice_in_each_environment(tmp_path, procs, extra, check):
    p, rc = crash_without_name(tmp_path, procs, **{k: str(v).format(tmp=tmp_path) for k, v in extra.items()})
    assert rc == 1
    check(p, tmp_path)


@pytest.mark.parametrize("ignored", [signal.SIGHUP, signal.SIGINT])
def test_ignored_shutdown_signal_stops_the_start(tmp_path, procs, ignored):
    def ignore():
        signal.signal(ignored, signal.SIG_IGN)
    p = harness.start_node(quiet_env(tmp_path), preexec_fn=ignore)
    procs.append(p)
    rc = p.wait_exit(30)
    assert rc != 0
    err = p.text("err")
    assert err.startswith("Error setting Ctrl-C handler: ")
    assert signal.Signals(ignored).name in err
    # Before the language step and the crash reporter: nothing on stdout, no report.
    assert p.text("out") == ""
    assert harness.reports(tmp_path) == []



def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_waiting_node_uses_no_processor_time(tmp_path, procs):
    import time
    p = run_until_name(quiet_env(tmp_path), procs)
    time.sleep(1.0)
    before = cpu_seconds(p.p.pid)
    time.sleep(3.0)
    used = cpu_seconds(p.p.pid) - before
    assert used < 0.3, f"{used:.2f} s of processor time in 3 s"
    stop_with(p, signal.SIGTERM)


def test_closed_console_does_not_kill_the_node(tmp_path):
    import subprocess
    p = subprocess.Popen([harness.NODE_BIN, "__name:=qornode_arm"], env=quiet_env(tmp_path),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    try:
        for _ in range(4):
            line = p.stdout.readline()
        assert line.startswith(b"Using node name from ")
        p.stdout.close()
        p.send_signal(signal.SIGTERM)
        # The shutdown line cannot be written any more; the exit status is still 0.
        assert p.wait(30) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(10)


def test_runtime_that_cannot_be_built_stops_the_node(tmp_path):
    import resource
    import subprocess

    def no_room_for_threads():
        # Every thread stack would take 1 GiB of an address space limited below that.
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, 1 << 30))
        resource.setrlimit(resource.RLIMIT_AS, (900 << 20, 900 << 20))
    p = subprocess.run([harness.NODE_BIN, "__name:=qornode_arm"], env=quiet_env(tmp_path),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                       preexec_fn=no_room_for_threads)
    err = p.stderr.decode("utf-8", "replace")
    if "Sanitizer" in err:
        pytest.skip("sanitizer builds need more address space than the limit leaves")
    assert p.returncode != 0
    assert err.startswith("Failed building the Runtime: ")
    assert p.stdout == b""
    assert harness.reports(tmp_path) == []
