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
        assert words.relative_time(stamp, now) == want


def test_names():
    assert words.beside_name("/a/sky.kra", "aa73bdde63fd") == "sky (aa73bdd).kra"
    assert words.changes_picture_name("/a/sky.kra", "aa73bdde63fd") == "sky - changes since aa73bdd.png"
    assert words.trackable("/a/sky.kra") is None
    assert words.trackable("") and words.trackable("/a/sky.png")
