#!/usr/bin/env python3
"""Writes the scenario of the memory benchmark: FRIENDS friends and GROUPS
group chats of MEMBERS members each, a login confirmed at once, and one
one-to-one and one group message, whose replies show that the contacts are
loaded and the dispatch loop runs.

The records carry every field the live service sends, with values of the
sizes it sends them: a head image path naming the user, names with their
pinyin, signatures, places, flags. Memory measured against lean records
says little about an account of the same size on the live service.

make_big_scenario.py OUT [FRIENDS GROUPS MEMBERS]"""
import json
import random
import sys

out = sys.argv[1]
friends, groups, members = (int(a) for a in (sys.argv[2:5] if len(sys.argv) >= 5 else (10000, 200, 200)))
rand = random.Random(18)  # the same scenario at every run

own = "@b" + "0" * 30 + "1"
def friend(i): return "@f%031x" % i
def group(i): return "@@g%063x" % i

SURNAMES = [("王", "wang"), ("李", "li"), ("张", "zhang"), ("刘", "liu"), ("陈", "chen"), ("杨", "yang"),
            ("黄", "huang"), ("赵", "zhao"), ("吴", "wu"), ("周", "zhou"), ("徐", "xu"), ("孙", "sun")]
GIVEN = [("伟", "wei"), ("芳", "fang"), ("娜", "na"), ("敏", "min"), ("静", "jing"), ("丽", "li"),
         ("强", "qiang"), ("磊", "lei"), ("军", "jun"), ("洋", "yang"), ("勇", "yong"), ("艳", "yan"),
         ("杰", "jie"), ("涛", "tao"), ("明", "ming"), ("超", "chao"), ("秀英", "xiuying"), ("华", "hua")]
PLACES = [("北京", "海淀"), ("上海", "浦东新区"), ("广东", "深圳"), ("浙江", "杭州"), ("四川", "成都"),
          ("湖北", "武汉"), ("江苏", "南京"), ("", "")]
SIGNATURES = ["今天也要开心<span class=\"emoji emoji2600\"></span>", "人生若只如初见，何事秋风悲画扇",
              "努力工作，认真生活", "不忘初心，方得始终", "世界那么大，我想去看看", "", "慢慢来，比较快",
              "有事请留言，看到会回复"]


EMOJI = ['<span class="emoji emoji1f338"></span>', '<span class="emoji emoji1f525"></span>',
         '<span class="emoji emoji1f1e81f1f3"></span>']


def name(i):
    """A Chinese name with its pinyin, unique by its number; one in seven
    carries an emoji, as the service marks them up."""
    s, sp = SURNAMES[i % len(SURNAMES)]
    g, gp = GIVEN[(i // len(SURNAMES)) % len(GIVEN)]
    emoji = EMOJI[i % len(EMOJI)] if i % 7 == 0 else ""
    return s + g + str(i) + emoji, (sp[0] + gp[0]).upper() + str(i), sp + gp + str(i)


def head_image(kind, user):
    return "/cgi-bin/mmwebwx-bin/%s?seq=%d&username=%s&skey=" % (kind, rand.randrange(600000000, 700000000), user)


def contact(i):
    nick, initial, full = name(i)
    remark, r_initial, r_full = ("备注" + nick, "BZ" + initial, "beizhu" + full) if i % 3 else ("", "", "")
    province, city = PLACES[i % len(PLACES)]
    return {"Uin": 0, "UserName": friend(i), "NickName": nick, "HeadImgUrl": head_image("webwxgeticon", friend(i)),
            "ContactFlag": 3, "MemberCount": 0, "RemarkName": remark, "HideInputBarFlag": 0, "Sex": 1 + i % 2,
            "Signature": SIGNATURES[i % len(SIGNATURES)], "VerifyFlag": 0, "OwnerUin": 0, "PYInitial": initial,
            "PYQuanPin": full, "RemarkPYInitial": r_initial, "RemarkPYQuanPin": r_full, "StarFriend": 0,
            "AppAccountFlag": 0, "Statues": 0, "AttrStatus": rand.randrange(1 << 20, 1 << 31),
            "Province": province, "City": city, "Alias": "", "SnsFlag": rand.choice([1, 17, 49, 257]),
            "UniFriend": 0, "DisplayName": "", "ChatRoomId": 0, "KeyWord": "", "EncryChatRoomId": "", "IsOwner": 0}


def member(k, m):
    nick, _, _ = name(k)
    return {"Uin": 0, "UserName": friend(k), "NickName": nick, "AttrStatus": rand.randrange(1 << 20, 1 << 31),
            "PYInitial": "", "PYQuanPin": "", "RemarkPYInitial": "", "RemarkPYQuanPin": "", "MemberStatus": 0,
            "DisplayName": ("群名片" + nick) if m % 4 == 0 else "", "KeyWord": ""}


contacts = [contact(i) for i in range(friends)]
for g in range(groups):
    member_list = [{"UserName": own, "NickName": "本人", "AttrStatus": 235557, "DisplayName": ""}]
    for m in range(members - 1):
        member_list.append(member((g * 37 + m) % friends, m))
    contacts.append({"Uin": 0, "UserName": group(g), "NickName": "周末羽毛球群%d" % g,
                     "HeadImgUrl": head_image("webwxgetheadimg", group(g)), "ContactFlag": 2051,
                     "MemberList": member_list, "PYInitial": "ZMYMQQ%d" % g, "PYQuanPin": "zhoumoyumaoqiuqun%d" % g,
                     "Statues": 1, "AttrStatus": 0, "SnsFlag": 0, "ChatRoomId": 0, "IsOwner": int(g % 5 == 0),
                     "EncryChatRoomId": "@%032x" % rand.getrandbits(128)})

doc = {
    "account": dict(contact(0), UserName=own, NickName="本人", RemarkName="", ContactFlag=0,
                    HeadImgUrl=head_image("webwxgeticon", own)),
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
