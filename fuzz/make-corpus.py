#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz programs from the cases of the unit tests.

Each JSON text written as a raw string literal in the named test files becomes one seed (for
the channel decoder the first byte names the topic, as the fuzz program reads it); each
"zelvan:" text of the application delegate's tests becomes a launch-link seed; the typed texts,
calculator expressions, start answers and brand Content-Disposition values of their tests become seeds
of their programs; the
archives are the kinds the unpacker's tests make (a folder, an escaping entry, a link).
Run from anywhere; writes fuzz/corpus/<program>/<sha1 of the seed>.
"""
import hashlib
import io
import json
import pathlib
import re
import stat
import zipfile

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


def quoted_in(path, pattern):
    text = (ROOT / path).read_text()
    return [bytes(t, "utf-8").decode("unicode_escape").encode() for t in re.findall(pattern, text)]


def typed_seeds():
    return quoted_in("tests/browser/TypedAddressTest.cpp", r'\{"((?:[^"\\]|\\.)*)", Kind::')


def calculator_seeds():
    seeds = quoted_in("tests/browser/CalculatorTest.cpp", r'evaluate\("([^"]*)"\)')
    seeds += [b"1+", b"*2", b"sqrt(4", b"1.2.3", b"2**", b"(1))", b"sqrt(2)*(3-1)/4"]
    return seeds


def server_answer_seeds():
    # The start answers of the exam session's tests, and upload answers.
    answers = [[], "ok", {"status": "FAILED", "cause": "wrong_student"}, {"status": "failed", "cause": 5},
               {"status": "success"}, {"remaining_time": 4.5}, {"remaining_time": 30, "url": "No"},
               {"remaining_time": 30, "url": "https://lms.example/quiz?id=3"}, {"remaining_time": "30"},
               {"status": "Done"}, {"status": "error"}, True]
    return [json.dumps(a).encode() for a in answers]


def page_message_seeds():
    return [b'{"method":"mouseOver","url":"https://example.com/"}', b'{"method":"mouseOut","url":""}',
            b'"{\\"answers\\":[{\\"id\\":1,\\"value\\":\\"a\\"}]}"', b'"not json"', b"[1,2]",
            b'{"id":3,"files":[{"name":"a.pdf"}]}']


def download_seeds():
    # Address, then the saved file name (the program splits the bytes in halves).
    pairs = [("https://a.example/f/report.pdf", "report.pdf_____"), ("http://h/../../x", "../../../x"),
             ("https://a.example/%2e%2e/%2e%2e/y", "..%2F..%2Fy")]
    return [(a + b).encode() for a, b in pairs]


def disposition_seeds():
    text = (ROOT / "tests/app/EntryScreensTest.cpp").read_text()
    seeds = [bytes(t, "utf-8").decode("unicode_escape").encode() for t in re.findall(r'"(attachment;[^"\\]*(?:\\.[^"\\]*)*)"', text)]
    return seeds + [b'attachment; filename="a.b.zip"', b"inline", b"filename=", b'FILENAME="X.PNG"; size=3']


def archive(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name)
            info.external_attr = mode << 16
            z.writestr(info, data)
    return out.getvalue()


def unzip_seeds():
    regular = stat.S_IFREG | 0o644
    return [archive([("brand/", b"", stat.S_IFDIR | 0o755), ("brand/logo.png", b"png", regular)]),
            archive([("../outside.txt", b"x", regular)]),
            archive([("/abs.txt", b"x", regular)]),
            archive([("etc-link", b"/etc", stat.S_IFLNK | 0o777)]),
            archive([("a/b/c.mp4", b"video", regular), ("a\\..\\..\\d", b"y", regular)])]


write("fuzz_mqtt_message", mqtt_seeds())
write("fuzz_launch_link", link_seeds())
write("fuzz_event_answer", raw_strings("tests/server/ResponseTest.cpp"))
write("fuzz_version_answer", raw_strings("tests/server/NetworkUnitTest.cpp"))
write("fuzz_server_answer", server_answer_seeds())
write("fuzz_page_message", page_message_seeds())
write("fuzz_typed_address", typed_seeds())
write("fuzz_calculator", calculator_seeds())
write("fuzz_download_name", download_seeds())
write("fuzz_unzip", unzip_seeds())
write("fuzz_content_disposition", disposition_seeds())
