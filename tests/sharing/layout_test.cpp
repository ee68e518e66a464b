// What a remote holds, as records: a version record and a branch tip round
// trip, and hostile ones are refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sharing/layout.hpp"

namespace {

TEST(RemoteLayout, RecordsAndTipsRoundTripAndHostileOnesAreRefused) {
  using namespace lom::sharing;
  const std::string h64(64, 'a');
  // A version record lists the pack names to fetch, the commits, and each stream's versions. It
  // must survive encode_record and decode_record unchanged.
  VersionRecord r;
  r.after = {std::string(64, 'b')};
  r.packs = {std::string(64, 'c') + ".pack"};
  lom::Commit c;
  c.id = "0123456789ab";
  c.hash = c.id;
  c.message = "m";
  c.author = "a";
  c.timestamp = "2026-01-01T00:00:00Z";
  c.files.push_back({"art.kra", lom::FileStatus::Added, h64, true, std::nullopt, 5});
  r.commits.push_back(c);
  // The second version names the first as its base, so the round trip has to keep that link.
  r.streams.push_back({"tile:layers/layer1:-64,0", {lom::Version{h64, {}, 0}, lom::Version{std::string(64, 'd'), h64, 1}}});
  auto bytes = encode_record(r);
  ASSERT_TRUE(bytes.has_value());
  auto back = decode_record(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->streams[0].versions[1].base, h64);
  EXPECT_EQ(back->commits[0].files[0].content, h64);

  // record_text is the line form that the checks below edit. Each edit changes one field in place,
  // and the parse must refuse the result.
  const std::string text = record_text(r);
  auto refused = [&](std::string t, const std::string& why) {
    auto d = parse_record_text(t);
    EXPECT_FALSE(d.has_value()) << why;
  };
  auto replace = [&](std::string from, std::string to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  refused(replace(std::string(64, 'c') + ".pack", "../../etc/passwd"), "pack name outside packs/");
  refused(replace("\"0123456789ab\",\"hash\"", "\"../x\",\"hash\""), "commit id");
  refused(replace("tile:layers/layer1:-64,0", "tile:layers/layer1:x,0"), "stream key");
  refused(replace("\"status\":\"A\"", "\"status\":\"Q\""), "file status");
  // The header's counts must match the lines exactly: more claimed than present, extra lines, and
  // a last line without its line feed are each refused.
  refused(replace("\"commits\":1", "\"commits\":2"), "count beyond the lines");
  refused(text + "{}\n", "lines beyond the counts");
  refused(text.substr(0, text.size() - 1), "a last line without its line feed");

  TipRecord tip{"main", "0123456789ab", h64, 7};
  // decode_tip checks that the tip belongs to the branch and number it was read for, and refuses a
  // mismatch in either.
  auto t = decode_tip(lom::as_bytes(encode_tip(tip)), "main", 7);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->record, h64);
  EXPECT_FALSE(decode_tip(lom::as_bytes(encode_tip(tip)), "main", 8).has_value());
  EXPECT_FALSE(decode_tip(lom::as_bytes(encode_tip(tip)), "other", 7).has_value());
  // branch_of_folder decodes a branch name from hexadecimal, path characters included, and refuses
  // folder names that are not hexadecimal.
  EXPECT_EQ(branch_of_folder("2e2e2f782f"), std::optional<std::string>("../x/"));
  EXPECT_FALSE(branch_of_folder("zz").has_value());
  // tip_key places the number after the branch folder. A key with no separator between folder and
  // number gives no number.
  EXPECT_EQ(tip_number(tip_key("main", 42), branch_folder("main")), 42u);
  EXPECT_FALSE(tip_number(branch_folder("main") + "42", branch_folder("main")).has_value());
}

}  // namespace
