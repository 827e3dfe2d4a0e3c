#!/usr/bin/env python3
"""Writes the scenario of the memory benchmark: FRIENDS friends and GROUPS
group chats of MEMBERS members each, a login confirmed at once, and one
one-to-one and one group message, whose replies show that the contacts are
loaded and the dispatch loop runs.

make_big_scenario.py OUT [FRIENDS GROUPS MEMBERS]"""
import json
import sys

out = sys.argv[1]
friends, groups, members = (int(a) for a in (sys.argv[2:5] if len(sys.argv) >= 5 else (10000, 200, 200)))

own = "@b" + "0" * 30 + "1"
def friend(i): return "@f%031x" % i
def group(i): return "@@g%063x" % i

contacts = [{"UserName": friend(i), "NickName": "好友%d" % i, "RemarkName": "备注%d" % i,
             "Sex": 1 + i % 2, "Province": "北京", "City": "海淀", "Signature": "签名%d" % i}
            for i in range(friends)]
for g in range(groups):
    member_list = [{"UserName": own, "NickName": "本人"}]
    for m in range(members - 1):
        k = (g * 37 + m) % friends
        member_list.append({"UserName": friend(k), "NickName": "好友%d" % k, "DisplayName": "群名片%d" % m})
    contacts.append({"UserName": group(g), "NickName": "群%d" % g, "ContactFlag": 2051, "MemberList": member_list})

doc = {
    "account": {"UserName": own, "NickName": "本人"},
    "contacts": contacts,
    "login": {"scan_after_ms": 200, "confirm_after_ms": 400},
    "incoming": [
        {"after_ms": 500, "message": {"FromUserName": friend(friends - 1), "MsgType": 1, "Content": "bench-friend"}},
    ],
}
if groups:
    g = groups - 1
    k = (g * 37) % friends
    doc["incoming"].append({"after_ms": 700, "message": {
        "FromUserName": group(g), "MsgType": 1, "Content": "%s:<br/>bench-group" % friend(k)}})
with open(out, "w", encoding="utf-8") as f:
    json.dump(doc, f, ensure_ascii=False)
