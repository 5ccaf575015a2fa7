#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz programs from the cases of the unit tests.

Each JSON text written as a raw string literal in the named test files becomes one seed (for
the channel decoder the first byte names the topic, as the fuzz program reads it); each
"zelvan:" text of the application delegate's tests becomes a launch-link seed.
Run from anywhere; writes fuzz/corpus/<program>/<sha1 of the seed>.
"""
import hashlib
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
RAW = re.compile(r'R"\((.*?)\)"', re.S)
TOPICS = {"home": b"\x00", "sub": b"\x01", "mobileFlag": b"\x02"}


def raw_strings(path):
    return [m.group(1).encode() for m in RAW.finditer((ROOT / path).read_text())]


def write(program, seeds):
    folder = ROOT / "fuzz" / "corpus" / program
    folder.mkdir(parents=True, exist_ok=True)
    for seed in seeds:
        (folder / hashlib.sha1(seed).hexdigest()).write_bytes(seed)


def mqtt_seeds():
    seeds = []
    text = (ROOT / "tests/messaging/MQTTMessageTest.cpp").read_text()
    for topic, payload in re.findall(r'Topic::(\w+), R"\((.*?)\)"', text):
        seeds.append(TOPICS[topic] + payload.encode())
    seeds.append(TOPICS["home"] + b"hello")
    return seeds


def link_seeds():
    text = (ROOT / "tests/app/AppDelegateTest.cpp").read_text()
    return [link.encode() for link in re.findall(r'"(zelvan:[^"]*)"', text)]


write("fuzz_mqtt_message", mqtt_seeds())
write("fuzz_launch_link", link_seeds())
write("fuzz_event_answer", raw_strings("tests/server/ResponseTest.cpp"))
write("fuzz_version_answer", raw_strings("tests/server/NetworkUnitTest.cpp"))
