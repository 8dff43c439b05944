"""Ctrl-C for the example scripts.

rospy's own SIGINT handler runs rospy's whole shutdown inside the signal handler, that
is on the main thread between two of its bytecodes. When the main thread is inside
pub.publish at that moment, it holds the publisher's lock, and the shutdown waits for
that same lock to close the publisher: the script hangs for ever, and so does a
second Ctrl-C.

init_node() starts the node without rospy's handlers and installs its own for SIGINT
and SIGTERM: the handler only starts rospy's shutdown on a thread of its own. That
thread may wait for a lock the main thread holds, which the main thread then releases;
the main thread's loops see rospy.is_shutdown() (its sleeps raise
rospy.ROSInterruptException) and the script ends. finish() waits until rospy has left
the master and closed its connections (milliseconds), and then ends the process at
once: the rest of rospy's shutdown (joining its server threads, then a sleep) and
Python's own teardown take most of a second more and have nothing left to do."""
import logging
import os
import signal
import sys
import threading

import rospy

_shutdown = []  # the thread running rospy's shutdown, once a signal came
_closed = threading.Event()  # rospy's shutdown hooks have run (the node's last)


def _on_signal(signum, _frame):
    if not _shutdown:
        name = signal.Signals(signum).name
        thread = threading.Thread(target=rospy.signal_shutdown, args=(f"{name} received",),
                                  name="ctrl-c", daemon=True)
        _shutdown.append(thread)
        thread.start()


def init_node(name, **kwargs):
    """rospy.init_node() with the handlers above in place of rospy's own."""
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, _on_signal)
    rospy.init_node(name, disable_signals=True, **kwargs)
    rospy.core.add_shutdown_hook(lambda _reason: _closed.set())


def interrupted():
    """Whether SIGINT or SIGTERM has come."""
    return bool(_shutdown)


def finish(status=0, timeout=1.0):
    """After SIGINT or SIGTERM: waits (at most `timeout` seconds) until rospy has closed
    the node, flushes the output and the log files, and ends the process with `status`.
    Without a signal it returns at once."""
    if not _shutdown:
        return
    _closed.wait(timeout)
    logging.shutdown()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(status)
