"""The author of versions, times and names."""

import datetime

from lom_docker import words

# ---------------------------------------------------------------- author, time, names

def test_author_comes_from_the_setting_then_the_profile_then_the_user(tmp_path):
    profile = ("<author><nickname></nickname><givenname>Ada</givenname><middlename/>"
               "<familyname>Lovelace</familyname></author>")
    assert words.author_from_profile(profile) == "Ada Lovelace"
    assert words.author_from_profile("<author><nickname>ink</nickname><givenname>Ada</givenname></author>") == "ink"
    assert words.author_from_profile("<author/>") is None
    assert words.author_from_profile("<author><") is None
    assert words.default_author(" Bo ", profile, "root") == "Bo"
    assert words.default_author("", profile, "root") == "Ada Lovelace"
    assert words.default_author("", "<author/>", "root") == "root"
    assert words.default_author("", None, "") == "painter"
    assert words.profile_path("/d", "Ada") == "/d/krita/authorinfo/Ada.authorinfo"
    for none in ("", "anonymous", "default", "../x"):
        assert words.profile_path("/d", none) is None


def test_relative_times():
    now = datetime.datetime(2026, 12, 13, 12, 0, 0, tzinfo=datetime.timezone.utc)
    cases = [("2026-12-13T11:59:40Z", "just now"), ("2026-12-13T11:59:00Z", "1 minute ago"),
             ("2026-12-13T11:35:00Z", "25 minutes ago"), ("2026-12-13T09:00:00Z", "3 hours ago"),
             ("2026-12-12T10:00:00Z", "yesterday"), ("2026-12-01T12:00:00Z", "12 days ago"),
             ("2025-01-02T00:00:00Z", "2025-01-02"), ("garbage", "garbage")]
    for stamp, want in cases:
        assert words.relative_time(stamp, now, datetime.timezone.utc) == want
    # the painter's clock, not UTC
    east = datetime.timezone(datetime.timedelta(hours=9))
    assert words.local_time("2026-12-13T20:30:00Z", east) == "2026-12-14 05:30"
    assert words.relative_time("2025-01-01T20:00:00Z", now, east) == "2025-01-02"


def test_names():
    assert words.beside_name("/a/sky.kra", "First version\nmore", "aa73bdde63fd") == "sky — First version.kra"
    assert words.beside_name("/a/sky.kra", "", "aa73bdde63fd") == "sky — aa73bdd.kra"
    assert words.beside_name("/a/sky.kra", "a/b: c?", "aa73bdde63fd") == "sky — a b c.kra"
    assert words.changes_picture_name("/a/sky.kra", "First version", "aa") == "sky — changes since First version.png"
    assert words.version_title("x" * 80).endswith("…") and len(words.version_title("x" * 80)) == 60
    assert words.painting_name("") == "Untitled (not saved yet)"
    assert words.trackable("/a/sky.kra") is None
    assert words.trackable("") and words.trackable("/a/sky.png")


def test_thrown_away_work_expires():
    now = datetime.datetime(2026, 12, 13, 12, 0, 0, tzinfo=datetime.timezone.utc)
    label = words.thrown_away_label(now, datetime.timezone.utc)
    assert label == "Thrown away 2026-12-13 12:00" and words.is_thrown_away(label)

    class S:
        def __init__(self, id, label, timestamp):
            self.id, self.label, self.timestamp = id, label, timestamp

    stashes = [S("a", label, "2026-11-13T11:00:00Z"), S("b", label, "2026-11-20T12:00:00Z"),
               S("c", "try warmer light", "2025-01-01T00:00:00Z"), S("d", "Thrown awayish", "2025-01-01T00:00:00Z")]
    assert words.expired(stashes, now) == ["a"]
