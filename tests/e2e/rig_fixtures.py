"""Fixtures of the LiveKit test rig, available to every test folder (loaded by the root conftest)."""
import os
import socket
import threading
import uuid

import pytest

import livekit_rig


@pytest.fixture(scope="session", autouse=True)
def isolated_network():
    """Every test runs in a network namespace of its own (loopback plus one veth address), so no
    WebRTC packet of a test can leave the machine. Autouse and session-wide, so it is set up before
    any other fixture starts a thread or a process: only the thread that enters a namespace and
    what it starts afterwards are inside it. Yields whether the run is isolated (it stays in the
    machine's namespace where that cannot be done: not root, no `ip`, or QUORVIX_NETNS=0)."""
    already = os.environ.get("QUORVIX_NETNS_ACTIVE") == "1"
    if not already:
        threads = len(os.listdir("/proc/self/task"))
        if threads > 1:
            pytest.fail(f"{threads} threads run before the network namespace is entered: "
                        "they and what they start would stay outside it", pytrace=False)
    yield livekit_rig.isolate_network()


@pytest.fixture(scope="session")
def livekit_server():
    """One real LiveKit server on loopback for the whole run; rooms keep tests apart."""
    if not livekit_rig.server_binary().exists():
        pytest.fail(f"{livekit_rig.server_binary()} is missing: run scripts/setup.sh")
    server = livekit_rig.LiveKitServer().start()
    try:
        yield server
    finally:
        server.close()


@pytest.fixture
def room_name() -> str:
    return f"room-{uuid.uuid4().hex[:12]}"


@pytest.fixture
def make_subscriber(livekit_server):
    """Starts real subscribers: make_subscriber(room, publisher_identity) → joined Subscriber."""
    started = []

    def make(room: str, publisher_identity: str, **kw) -> livekit_rig.Subscriber:
        sub = livekit_rig.Subscriber(livekit_server, room, publisher_identity, **kw)
        started.append(sub)
        return sub.start()

    yield make
    for sub in started:
        sub.close()


@pytest.fixture
def silent_server():
    """Accepts TCP connections on loopback and never says a word (a signalling address behind a
    dead proxy): (its ws:// URL, the connections accepted)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    accepted = []
    done = threading.Event()

    def accept():
        listener.settimeout(0.2)
        while not done.is_set():
            try:
                accepted.append(listener.accept()[0])
            except OSError:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield f"ws://127.0.0.1:{listener.getsockname()[1]}", accepted
    done.set()
    thread.join(2)
    for conn in accepted:
        conn.close()
    listener.close()
