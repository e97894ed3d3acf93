"""Python's own http.client on the daemon's Unix socket: the HTTP door with
nothing but the standard library, against the real daemon and the fake
provider (tests/support/daemon_rig). One kept-alive connection carries a
model list, a chat, a streamed chat read line by line and an error."""

import http.client
import json
import os
import socket
import subprocess
import tempfile
import unittest

RIG = os.environ.get("VELTO_TEST_RIG", "")


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=10)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(self.path)


class Rig:
    """daemon_rig: the daemon and the fake provider's control channel."""

    def __init__(self, *settings):
        self.process = subprocess.Popen(
            [RIG, *settings], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True)
        ready = json.loads(self.process.stdout.readline())
        if "socket" not in ready:
            raise RuntimeError(f"daemon_rig did not start: {ready}")
        self.socket = ready["socket"]

    def command(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        if not answer.get("ok"):
            raise RuntimeError(f"daemon_rig: {answer}")
        return answer

    def stop(self):
        self.process.stdin.close()
        return self.process.wait(timeout=30)


def post(conn, path, body):
    conn.request("POST", path, json.dumps(body),
                 {"Content-Type": "application/json"})
    return conn.getresponse()


class HttpClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        keys = os.path.join(cls.folder.name, "keys")
        with open(os.open(keys, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("openai=sk-daemon-openai-0001\n")
        cls.rig = Rig(f"VELTOD_KEYS_FILE={keys}")

    @classmethod
    def tearDownClass(cls):
        status = cls.rig.stop()
        cls.folder.cleanup()
        assert status == 0, f"the daemon exited with {status}"

    def test_one_connection_carries_list_chat_stream_and_error(self):
        answer = {"choices": [{"index": 0, "message": {
            "role": "assistant", "content": "Hello"}, "finish_reason": "stop"}]}
        self.rig.command(cmd="script", method="GET", path="/v1/models",
                         answer={"body": json.dumps({"data": [{"id": "gpt-4o"}]})})
        self.rig.command(cmd="script", method="POST", path="/v1/chat/completions",
                         answer={"body": json.dumps(answer)})
        conn = UnixConnection(self.rig.socket)

        conn.request("GET", "/v1/models")
        listed = json.load(conn.getresponse())
        self.assertIn("openai/gpt-4o", [m["id"] for m in listed["data"]])

        chat = {"model": "openai/gpt-4o",
                "messages": [{"role": "user", "content": "Hi"}]}
        reply = post(conn, "/v1/chat/completions", chat)
        self.assertEqual(reply.status, 200)
        completion = json.load(reply)
        self.assertEqual(completion["object"], "chat.completion")
        self.assertEqual(completion["choices"][0]["message"]["content"], "Hello")

        pieces = [{"choices": [{"index": 0, "delta": {"content": "Hel"}}]},
                  {"choices": [{"index": 0, "delta": {"content": "lo"},
                                "finish_reason": "stop"}]}]
        self.rig.command(cmd="script", method="POST", path="/v1/chat/completions",
                         answer={"chunks": [{"body": f"data: {event}\n\n"}
                                            for event in [json.dumps(p) for p in pieces]
                                            + ["[DONE]"]]})
        stream = post(conn, "/v1/chat/completions", {**chat, "stream": True})
        self.assertEqual(stream.getheader("Content-Type"), "text/event-stream")
        text, done = "", False
        for line in stream:
            line = line.decode().strip()
            if line == "data: [DONE]":
                done = True
            elif line.startswith("data: "):
                event = json.loads(line[6:])
                text += event["choices"][0]["delta"].get("content") or ""
        self.assertEqual(text, "Hello")
        self.assertTrue(done)

        missing = post(conn, "/v1/nothing", {})
        self.assertEqual(missing.status, 404)
        self.assertIn("message", json.load(missing)["error"])
        conn.close()


if __name__ == "__main__":
    unittest.main()
