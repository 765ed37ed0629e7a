#include "dovrin/owner_files.hpp"

#include <gtest/gtest.h>

#include "dovrin/held_file_editor.hpp"
#include "dovrin/osutils.hpp"

namespace dovrin {
namespace {

namespace fs = std::filesystem;

using Rule = fs::path (*)(const fs::path&);

struct Case {
  const char* rule_name;
  Rule rule;
  const char* document;
  const char* owner_file;
};

const Case kCases[] = {
    {"office", office_owner_file, "Budget.xlsx", "~$Budget.xlsx"},
    {"office", office_owner_file, "Protocol.pptx", "~$Protocol.pptx"},
    // Word: the stem's length decides, 7 being the threshold.
    {"word", word_owner_file, "Report.docx", "~$Report.docx"},
    {"word", word_owner_file, "Minutes.docx", "~$inutes.docx"},
    {"word", word_owner_file, "Protocol.docx", "~$otocol.docx"},
    {"word", word_owner_file, "Agreement", "~$reement"},
    {"word", word_owner_file, "a.b.c.docx", "~$a.b.c.docx"},
    {"word", word_owner_file, "Release.notes.docx", "~$lease.notes.docx"},
    // Lengths count characters, not bytes.
    {"word", word_owner_file, "\xc3\x84nderung.docx", "~$derung.docx"},
    {"word", word_owner_file, "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc.docx",
     "~$\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc.docx"},
    {"visio", visio_owner_file, "Plan.vsdx", "~$$Plan.~vsdx"},
    {"visio", visio_owner_file, "Plan", "~$$Plan.~"},
    {"visio", visio_owner_file, "Site.plan.vsd", "~$$Site.plan.~vsd"},
    {"mindmanager", mindmanager_owner_file, "Map.mmap", "~$Map.mmap.~$lock"},
    {"libreoffice", libreoffice_lock_file, "Report.odt", ".~lock.Report.odt#"},
};

TEST(OwnerFiles, NamesFollowEachApplicationsRule) {
  const fs::path dir = fs::path("work") / "docs";
  for (const auto& c : kCases) {
    fs::path owner = c.rule(dir / u8path(c.document));
    EXPECT_EQ(owner.parent_path(), dir) << c.rule_name << " " << c.document;
    EXPECT_EQ(path_to_utf8(owner.filename()), c.owner_file) << c.rule_name << " " << c.document;
  }
}

// The tracker of documents found open at start looks for every Office and LibreOffice form.
TEST(OwnerFiles, HeldFileTrackerLooksForTheWordFormOnlyWhereItDiffers) {
  auto names = [](const char* document) {
    std::vector<std::string> out;
    for (const auto& [kind, path] : owner_files_for(fs::path("d") / document)) {
      out.push_back(path_to_utf8(path.filename()));
    }
    return out;
  };
  EXPECT_EQ(names("Report.docx"),
            (std::vector<std::string>{".~lock.Report.docx#", "~$Report.docx"}));
  EXPECT_EQ(names("Protocol.docx"), (std::vector<std::string>{".~lock.Protocol.docx#",
                                                              "~$Protocol.docx", "~$otocol.docx"}));
}

}  // namespace
}  // namespace dovrin
