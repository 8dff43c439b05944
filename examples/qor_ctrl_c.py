"""Ctrl-C for the example scripts: import it before rospy.

rospy's own SIGINT handler runs rospy's whole shutdown inside the signal handler, that
is on the main thread between two of its bytecodes. When the main thread is inside
pub.publish at that moment, it holds the publisher's lock, and the shutdown waits for
that same lock to close the publisher: the script hangs for ever, and so does a
second Ctrl-C. rospy's shutdown can also wait on a thread of its own: while the master
cannot be reached, registering a topic holds the topic manager's lock and retries
until rospy is shut down, and the shutdown needs that lock before it says so.

So, from the moment this module is imported, SIGINT and SIGTERM only start rospy's
shutdown on a thread of its own; the main thread's loops see rospy.is_shutdown() (its
sleeps raise rospy.ROSInterruptException) and the script ends through finish(), which
waits until rospy has left the master and closed its connections (milliseconds) and
ends the process at once: the rest of rospy's shutdown (joining its server threads,
then a sleep) and Python's own teardown take most of a second more and have nothing
left to do. Whatever holds the shutdown up, the process ends one second after the
signal, or at once on a second signal, or when no node has been started yet."""
import signal
import threading

_status = 0  # the exit status after a signal
_node = False  # init_node() has been called
_shutdown = []  # the thread running rospy's shutdown, once a signal came
_closed = threading.Event()  # rospy's shutdown hooks have run (the node's last)
_deferred = []  # an Event that the first signal sets instead, once defer_first_signal() is called


def _leave():
    import logging
    import os
    import sys
    logging.shutdown()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(_status)


def _on_signal(signum, _frame):
    if _deferred and not _deferred[0].is_set() and not _shutdown:
        _deferred[0].set()
        return
    if _shutdown or not _node:
        _leave()
    name = signal.Signals(signum).name
    thread = threading.Thread(target=rospy.signal_shutdown, args=(f"{name} received",), name="ctrl-c",
                              daemon=True)
    _shutdown.append(thread)
    thread.start()
    deadline = threading.Timer(1.0, _leave)
    deadline.daemon = True
    deadline.start()


for _sig in (signal.SIGINT, signal.SIGTERM):
    signal.signal(_sig, _on_signal)

import rospy  # noqa: E402  (after the handlers: a signal while rospy loads ends the script)


def init_node(name, interrupted_status=0, **kwargs):
    """rospy.init_node() without rospy's signal handlers; `interrupted_status` is the
    exit status after SIGINT or SIGTERM."""
    global _node, _status
    _status = interrupted_status
    _node = True
    rospy.init_node(name, disable_signals=True, **kwargs)
    rospy.core.add_shutdown_hook(lambda _reason: _closed.set())


def interrupted():
    """Whether SIGINT or SIGTERM has come."""
    return bool(_shutdown)


def finish(timeout=1.0):
    """After SIGINT or SIGTERM: waits (at most `timeout` seconds) until rospy has closed
    the node, flushes the output and the log files, and ends the process with the
    status given to init_node(). Without a signal it returns at once."""
    if _shutdown:
        _closed.wait(timeout)
        _leave()


def defer_first_signal(event):
    """From now on the first SIGINT or SIGTERM only sets `event`: the script winds up by
    itself, with rospy still running, and then calls stop(). A second signal ends the
    script as usual."""
    _deferred[:] = [event]


def stop():
    """Starts rospy's shutdown as a signal does; finish() then ends the process with the
    status given to init_node()."""
    _deferred[:] = []
    _on_signal(signal.SIGINT, None)
