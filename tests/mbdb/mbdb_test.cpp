/*
 * Checks the mbdb manifest code by comparing what it parses, edits and saves against exact bytes.
 * Input comes from shared fixture files or from byte strings assembled by the small helpers, and
 * goes through mbdb_open or mbdb_parse into a manifest holding record pointers. Tests then read
 * the fields, change records through the setters or insert new ones, save into a temporary folder
 * and compare the file with the expected bytes. Sizes recur throughout: a manifest has a 6-byte
 * header, and the fixture record takes 187 bytes. A manifest is released with mbdb_free, which
 * also covers records inserted with MBDB_INSERT_TAKE, while other records need mbdb_record_free.
 */
#include "corvane/mbdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_io.h"
#include "support/test_support.h"

namespace {

using corvane_test::ReadFile;
using corvane_test::TempDir;

// The explicit length 6 keeps the final zero byte; built from the literal alone, the string would
// stop at 5 bytes and no longer be a valid header.
const std::string kHeader("mbdb\x05\x00", 6);

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// can be read as soon as this returns.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Fixture(const std::string& name) {
  return corvane_test::SharedDir() + "/fixtures/mbdb/" + name;
}

// The bytes exactly sized on the heap, so ASan sees any read past the end.
mbdb_t* ParseExact(const std::string& bytes) {
  // The vector dies when this function returns, yet callers go on using the manifest, so these
  // tests also depend on the parser keeping its own copy of the bytes.
  std::vector<unsigned char> heap(bytes.begin(), bytes.end());
  // Empty input is passed as a null pointer with size 0, which the parser has to refuse without
  // reading.
  return mbdb_parse(heap.empty() ? nullptr : heap.data(), static_cast<unsigned>(heap.size()));
}

// Encodes a length field as two bytes, high byte first: 11 becomes 00 0B and 0xFFFF, the absent
// marker, becomes FF FF. The string's content has to be appended by the caller.
std::string Str(uint16_t size) {
  return std::string{static_cast<char>(size >> 8), static_cast<char>(size & 0xFF)};
}

// A record's fixed part (40 bytes) with zero fields and count properties.
std::string Fixed(uint8_t propertyCount) {
  // 38 zero bytes, then the flag and the property count, make up the 40 bytes. The properties
  // themselves follow this part, so a non-zero count needs them appended.
  std::string s(38, '\0');
  s.push_back('\0');  // flag
  s.push_back(static_cast<char>(propertyCount));
  return s;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to make the comparison with
  // an expected list stable.
  std::sort(names.begin(), names.end());
  return names;
}

// Pins each field of a known record. The sizes add up to this_size: domain 2+10, path 2+40, target
// 2, datahash 2+20, unknown1 2+44, fixed part 40, property 2+14+2+5, together 187. With the 6-byte
// header that gives the file size of 193.
TEST(Mbdb, ReadsTheFixtureRecordFieldByField) {
  CORVANE_REQUIRE_SHARED();
  mbdb_t* m = mbdb_open(Fixture("one-record.mbdb").c_str());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->records.size(), 1u);
  EXPECT_EQ(m->size, 193u);
  const mbdb_record_t* r = m->records[0];
  EXPECT_STREQ(r->domain, "HomeDomain");
  EXPECT_EQ(r->domain_size, 10);
  EXPECT_STREQ(r->path, "Library/Preferences/com.apple.test.plist");
  // An absent string is stored as a bare marker with no bytes after it, so it must come back as a
  // null pointer and not as an empty string.
  EXPECT_EQ(r->target_size, MBDB_ABSENT);
  EXPECT_EQ(r->target, nullptr);
  ASSERT_EQ(r->datahash_size, 20);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r->datahash), 20), std::string(20, '\x11'));
  EXPECT_EQ(r->datahash[20], 0);  // terminated although it holds raw bytes
  EXPECT_EQ(r->unknown1_size, 44);
  EXPECT_EQ(r->mode, 0100644);
  EXPECT_EQ(r->unknown2, 1u);
  EXPECT_EQ(r->inode, 2u);
  EXPECT_EQ(r->uid, 501u);
  EXPECT_EQ(r->gid, 501u);
  EXPECT_EQ(r->time1, 1628082463u);
  EXPECT_EQ(r->time2, 1628082509u);
  EXPECT_EQ(r->time3, 1627974948u);
  EXPECT_EQ(r->length, 9u);
  EXPECT_EQ(r->flag, 0);
  ASSERT_EQ(r->property_count, 1);
  EXPECT_STREQ(r->properties[0]->name, "com.apple.name");
  EXPECT_STREQ(r->properties[0]->value, "value");
  EXPECT_EQ(r->this_size, 187u);
  mbdb_free(m);
}

// Guards against loss in a plain open and save, including fields whose meaning the parser does not
// know.
TEST(Mbdb, UnchangedManifestsAreWrittenBackByteForByte) {
  CORVANE_REQUIRE_SHARED();
  TempDir dir;
  for (const char* name : {"one-record.mbdb", "two-records.mbdb"}) {
    mbdb_t* m = mbdb_open(Fixture(name).c_str());
    ASSERT_NE(m, nullptr) << name;
    EXPECT_TRUE(mbdb_save(m, dir.file(name).c_str())) << name;
    EXPECT_EQ(ReadFile(dir.file(name)), ReadFile(Fixture(name))) << name;
    mbdb_free(m);
  }
}

// Edits only the second record, so a wrong size or offset would show up either as damage to the
// first record or as shifted bytes in the second.
TEST(Mbdb, ChangedRecordSurvivesSaveAndParse) {
  CORVANE_REQUIRE_SHARED();
  TempDir dir;
  const std::string original = ReadFile(Fixture("two-records.mbdb"));
  mbdb_t* m = mbdb_open(Fixture("two-records.mbdb").c_str());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->records.size(), 2u);
  ASSERT_TRUE(mbdb_record_set_path(m->records[1], "Documents/x"));
  mbdb_record_set_length(m->records[1], 0x0102030405060708ULL);
  // The path shrinks from 40 to 11 bytes while its length field stays, so the record goes from 187
  // to 158 bytes.
  EXPECT_EQ(m->records[1]->this_size, 187u - 40 + 11);
  ASSERT_TRUE(mbdb_save(m, dir.file("out.mbdb").c_str()));
  mbdb_free(m);

  // The second record with its path field and length replaced, all else kept.
  const std::string oldPath = "Library/Preferences/com.apple.test.plist";
  // The expected file is built by patching the original bytes and not by calling the library, so a
  // mistake shared by parser and writer cannot hide itself.
  std::string expected = original;
  // The second record starts at 6 + 187 = 193. Its path field lies behind the domain's 2 length
  // bytes and 10 characters, at 205.
  size_t second = 6 + 187;
  size_t pathAt = second + 2 + 10;
  expected.replace(pathAt, 2 + oldPath.size(), Str(11) + "Documents/x");
  // length: the 8 bytes before flag, property_count and the 23-byte property.
  size_t lengthPos = expected.size() - (2 + 14 + 2 + 5) - 2 - 8;
  // The length is stored high byte first. The value has eight different bytes so that any swap in
  // their order becomes visible.
  expected.replace(lengthPos, 8, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  const std::string saved = ReadFile(dir.file("out.mbdb"));
  EXPECT_EQ(saved, expected);

  mbdb_t* again = mbdb_open(dir.file("out.mbdb").c_str());
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->records.size(), 2u);
  EXPECT_STREQ(again->records[1]->path, "Documents/x");
  EXPECT_EQ(again->records[1]->length, 0x0102030405060708ULL);
  EXPECT_EQ(again->records[1]->this_size, 187u - 40 + 11);
  EXPECT_STREQ(again->records[0]->path, oldPath.c_str());
  mbdb_free(again);
}

TEST(Mbdb, HeaderAndEmptyMarkers) {
  TempDir dir;
  // Only the header: a manifest without records, saved as the same 6 bytes.
  mbdb_t* m = ParseExact(kHeader);
  // Having no records is valid; only a wrong or incomplete header makes the parser return null.
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->records.empty());
  ASSERT_TRUE(mbdb_save(m, dir.file("h.mbdb").c_str()));
  EXPECT_EQ(ReadFile(dir.file("h.mbdb")), kHeader);
  mbdb_free(m);

  // In turn: a wrong last byte, a header one byte short, the wrong letter case, and no input at
  // all.
  for (const std::string& bad : {std::string("mbdb\x05\x01", 6), std::string("mbdb\x05", 5),
                                std::string("MBDB\x05\x00", 6), std::string()}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(ParseExact(bad), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to identify this filetype\n");
  }

  // Empty (00 00) and absent (FF FF) strings both read as null pointers and
  // are written back with their own length field.
  std::string record = Str(0) + Str(0xFFFF) + Str(0) + Str(0xFFFF) + Str(1) + "k" + Fixed(1) +
                       Str(0) + Str(3) + "v\xff\x01";
  // The hand-made record is 58 bytes: four bare length fields (8), "k" with its length (3), the
  // fixed part (40), an empty property name (2) and a 3-byte value with its length (5). The value
  // holds non-text bytes to show that it is kept raw.
  mbdb_t* markers = ParseExact(kHeader + record);
  ASSERT_NE(markers, nullptr);
  ASSERT_EQ(markers->records.size(), 1u);
  const mbdb_record_t* r = markers->records[0];
  EXPECT_EQ(r->domain, nullptr);
  EXPECT_EQ(r->path, nullptr);
  EXPECT_EQ(r->domain_size, 0);
  EXPECT_EQ(r->path_size, MBDB_ABSENT);
  EXPECT_STREQ(r->unknown1, "k");
  EXPECT_EQ(r->properties[0]->name_size, 0);
  EXPECT_EQ(r->this_size, record.size());
  ASSERT_TRUE(mbdb_save(markers, dir.file("m.mbdb").c_str()));
  EXPECT_EQ(ReadFile(dir.file("m.mbdb")), kHeader + record);
  mbdb_free(markers);
}

// Cuts a valid file at each possible byte, so that each field's bounds check is hit at least once.
// Together with ParseExact a read past the end is caught by ASan even if the result looks right.
TEST(Mbdb, TruncatedRecordsAreRefusedAndEarlierOnesKept) {
  CORVANE_REQUIRE_SHARED();
  const std::string two = ReadFile(Fixture("two-records.mbdb"));
  ASSERT_EQ(two.size(), 6u + 2 * 187);
  // Every cut inside the second record keeps the first and names the offset.
  for (size_t cut = 1; cut < 187; ++cut) {
    testing::internal::CaptureStdout();
    mbdb_t* m = ParseExact(two.substr(0, two.size() - cut));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(m, nullptr) << cut;
    EXPECT_EQ(m->records.size(), 1u) << cut;
    // 0xc1 is 193, the start of the second record (6 + 187): the message gives where the record
    // begins, not where the bytes ran out.
    EXPECT_EQ(out, "Unable to parse record at offset 0xc1!\n") << cut;
    mbdb_free(m);
  }
  // A single record cut anywhere gives no record at all.
  for (size_t len = 7; len < 6 + 187; ++len) {
    testing::internal::CaptureStdout();
    mbdb_t* m = ParseExact(two.substr(0, len));
    testing::internal::GetCapturedStdout();
    // The header is complete from length 6 on, so the result is an empty manifest and not null.
    // The loop starts at 7 because 6 bytes are a valid file without records.
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->records.empty()) << len;
    mbdb_free(m);
  }
}

TEST(Mbdb, OpenRefusesMissingEmptyAndForeignFiles) {
  TempDir dir;
  EXPECT_EQ(mbdb_open(dir.file("missing").c_str()), nullptr);
  // A directory is a path that exists but has no manifest to read, so it is refused like a missing
  // file.
  EXPECT_EQ(mbdb_open(dir.path().c_str()), nullptr);
  EXPECT_EQ(mbdb_open(nullptr), nullptr);
  WriteBytes(dir.file("empty"), "");
  EXPECT_EQ(mbdb_open(dir.file("empty").c_str()), nullptr);
  WriteBytes(dir.file("other"), "SQLite format 3");
  testing::internal::CaptureStdout();
  EXPECT_EQ(mbdb_open(dir.file("other").c_str()), nullptr);
  // Two messages are expected: the parser rejects the header, then the open call reports that
  // parsing failed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Unable to identify this filetype\nUnable to parse mbdb file\n");
  EXPECT_EQ(mbdb_openw(L"x"), nullptr);
}

// Follows this_size through a chain of setter calls. Each setter must take off the old content
// before adding the new, otherwise later saves would disagree with the recorded size.
TEST(MbdbRecord, SettersKeepTheRecordSize) {
  mbdb_record_t* r = mbdb_record_create();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->this_size, 0u);
  mbdb_record_init(r);
  // An initialised record has five 2-byte length fields and the 40-byte fixed part, hence 50.
  EXPECT_EQ(r->this_size, 50u);
  EXPECT_EQ(r->target_size, MBDB_ABSENT);
  EXPECT_TRUE(mbdb_record_set_domain(r, "a"));
  EXPECT_EQ(r->this_size, 51u);
  // Replacing "a" with "ab" gives 52 and not 53, because the old byte is subtracted first.
  EXPECT_TRUE(mbdb_record_set_domain(r, "ab"));
  EXPECT_EQ(r->this_size, 52u);
  EXPECT_TRUE(mbdb_record_set_datahash(r, "\x00\x01\x02", 3));
  EXPECT_EQ(r->this_size, 55u);
  EXPECT_TRUE(mbdb_record_set_datahash(r, nullptr, 0));
  EXPECT_EQ(r->datahash_size, MBDB_ABSENT);
  EXPECT_TRUE(mbdb_record_set_target(r, "t"));
  // An empty target becomes absent, whereas an empty path below is stored with length 0. Both drop
  // their content bytes, so the size returns to 52.
  EXPECT_TRUE(mbdb_record_set_target(r, ""));
  EXPECT_EQ(r->target_size, MBDB_ABSENT);
  EXPECT_TRUE(mbdb_record_set_path(r, ""));
  EXPECT_EQ(r->path_size, 0);
  EXPECT_EQ(r->this_size, 52u);

  // 0xFFFF bytes cannot be stored: it is the absent marker.
  std::string tooLong(0xFFFF, 'x');
  EXPECT_FALSE(mbdb_record_set_path(r, tooLong.c_str()));
  EXPECT_FALSE(mbdb_record_set_unknown1(r, tooLong.data(), 0xFFFF));
  // A refused setter must leave the old value, its marker and the record size as they were.
  EXPECT_EQ(r->path_size, 0);
  EXPECT_EQ(r->unknown1_size, MBDB_ABSENT);
  EXPECT_EQ(r->this_size, 52u);
  // Dropping one character gives 0xFFFE bytes, the longest string a length field can carry.
  EXPECT_TRUE(mbdb_record_set_path(r, tooLong.substr(1).c_str()));
  EXPECT_EQ(r->path_size, 0xFFFE);
  EXPECT_EQ(r->this_size, 52u + 0xFFFE);

  EXPECT_FALSE(mbdb_record_set_domain(nullptr, "a"));
  mbdb_record_set_mode(nullptr, 1);
  mbdb_record_init(nullptr);
  mbdb_record_free(nullptr);

  // The saved bytes agree with this_size and with the markers.
  mbdb_record_set_path(r, "");
  mbdb_t* m = ParseExact(kHeader);
  ASSERT_NE(m, nullptr);
  // The manifest owns r from here on. The test may still read it until mbdb_free, but must not
  // free it itself.
  mbdb_insert_record(m, r, MBDB_INSERT_TAKE);
  TempDir dir;
  ASSERT_TRUE(mbdb_save(m, dir.file("r.mbdb").c_str()));
  EXPECT_EQ(ReadFile(dir.file("r.mbdb")),
            kHeader + Str(2) + "ab" + Str(0) + Str(0xFFFF) + Str(0xFFFF) + Str(0xFFFF) + Fixed(0));
  EXPECT_EQ(r->this_size, 52u);
  mbdb_free(m);
}

TEST(MbdbRecord, InsertCopiesOrTakesOver) {
  CORVANE_REQUIRE_SHARED();
  mbdb_t* source = mbdb_open(Fixture("one-record.mbdb").c_str());
  ASSERT_NE(source, nullptr);
  mbdb_t* m = ParseExact(kHeader);
  ASSERT_NE(m, nullptr);

  // Skips the 6-byte header, since this function expects the bytes to start at a record.
  mbdb_record_t* mine = mbdb_record_parse(source->data + 6, source->size - 6);
  ASSERT_NE(mine, nullptr);
  mbdb_record_t* copy = mbdb_insert_record(m, mine, MBDB_INSERT_COPY);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, mine);
  mbdb_record_free(mine);  // the copy stays whole
  EXPECT_STREQ(copy->properties[0]->value, "value");

  // A value outside the enum is refused. Neither this call nor the two with a null argument may
  // add a record, which the count of 2 below confirms.
  EXPECT_EQ(mbdb_insert_record(m, copy, static_cast<en_mbdb_insert_record_type>(2)), nullptr);
  EXPECT_EQ(mbdb_insert_record(nullptr, copy, MBDB_INSERT_COPY), nullptr);
  EXPECT_EQ(mbdb_insert_record(m, nullptr, MBDB_INSERT_COPY), nullptr);
  mbdb_record_t* taken = mbdb_record_parse(source->data + 6, source->size - 6);
  // Taking over returns null even when it succeeds, so success has to be read from the record list
  // and not from the return value.
  EXPECT_EQ(mbdb_insert_record(m, taken, MBDB_INSERT_TAKE), nullptr);
  ASSERT_EQ(m->records.size(), 2u);
  EXPECT_EQ(m->records[1], taken);

  TempDir dir;
  ASSERT_TRUE(mbdb_save(m, dir.file("x.mbdb").c_str()));
  // The fixture with two records holds the same record twice, so one copy plus one taken record
  // must reproduce it exactly.
  EXPECT_EQ(ReadFile(dir.file("x.mbdb")), ReadFile(Fixture("two-records.mbdb")));
  mbdb_free(m);
  mbdb_free(source);
}

TEST(MbdbSave, RefusesWhatItCannotWriteWhole) {
  TempDir dir;
  const std::string target = dir.file("Manifest.mbdb");
  const std::string old = kHeader + "old content";
  WriteBytes(target, old);

  testing::internal::CaptureStdout();
  mbdb_t* empty = mbdb_create();
  // A manifest from mbdb_create has no header yet, so saving it is refused with the same message
  // as a null manifest.
  EXPECT_FALSE(mbdb_save(empty, target.c_str()));
  EXPECT_FALSE(mbdb_save(nullptr, target.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Unable to identify this filetype\nUnable to identify this filetype\n");
  mbdb_free(empty);

  // A record whose size promises bytes it does not hold, or a missing
  // property, is refused before anything is written.
  mbdb_t* m = ParseExact(kHeader);
  mbdb_record_t* r = mbdb_record_create();
  mbdb_record_init(r);
  mbdb_insert_record(m, r, MBDB_INSERT_TAKE);
  r->domain_size = 5;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(mbdb_save(m, target.c_str()));
  // Each broken field is restored before the next case, so that a refusal can only come from the
  // field under test.
  r->domain_size = 0;
  r->property_count = 1;
  EXPECT_FALSE(mbdb_save(m, target.c_str()));
  testing::internal::GetCapturedStdout();
  r->property_count = 0;
  // Both the content and the folder listing are checked, because a leftover temporary file would
  // not show in the target itself.
  EXPECT_EQ(ReadFile(target), old);
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"Manifest.mbdb"});

  // A full device: the writes fail, the old manifest stays, no file is left.
  corvane::platform::SetOpenTempForTesting(
      [](const char*) { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); });
  EXPECT_FALSE(mbdb_save(m, target.c_str()));
  // The replacement opener is global, so it has to be removed before the later saves, which need a
  // real temporary file.
  corvane::platform::SetOpenTempForTesting(nullptr);
  EXPECT_EQ(ReadFile(target), old);
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"Manifest.mbdb"});

  // The device itself is written in place, never replaced by a file.
  EXPECT_FALSE(mbdb_save(m, "/dev/full"));
  struct stat st;
  ASSERT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // A folder that cannot hold the new file.
  EXPECT_FALSE(mbdb_save(m, dir.file("no/such/folder/Manifest.mbdb").c_str()));
  // The same manifest saves normally once the obstacles are gone, so the failed attempts left it
  // intact.
  EXPECT_TRUE(mbdb_save(m, target.c_str()));
  EXPECT_EQ(ReadFile(target), kHeader + Str(0) + Str(0) + Str(0xFFFF) + Str(0xFFFF) +
                                  Str(0xFFFF) + Fixed(0));
  mbdb_free(m);
}

TEST(MbdbRecord, DebugPrintsTheFields) {
  mbdb_record_t* r = mbdb_record_create();
  mbdb_record_init(r);
  mbdb_record_set_domain(r, "D");
  mbdb_record_set_mode(r, 0100644);
  mbdb_record_set_uid(r, 501);
  mbdb_record_set_length(r, 9);
  mbdb_record_set_time1(r, 255);
  testing::internal::CaptureStdout();
  mbdb_record_debug(r);
  std::string out = testing::internal::GetCapturedStdout();
  // The formats differ by field: mode in octal and hex (0100644 is 0x81a4), uid, gid and length in
  // decimal, times in hex. The texts "(null)" and "(nil)" are what glibc prints for null pointers
  // with %s and %p.
  EXPECT_EQ(out,
            "mbdb record\n\tdomain = D\n\tpath = (null)\n\ttarget = (null)\n"
            "\tdatahash = (nil)\n\tunknown1 = (null)\n\tmode = 0100644 (0x81a4)\n"
            "\tunknown2 = 0x0\n\tinode = 0x0\n\tuid = 501\n\tgid = 0\n\ttime1 = 0xff\n"
            "\ttime2 = 0x0\n\ttime3 = 0x0\n\tlength = 9\n\tflag = 0x0\n\tproperty_count = 0\n");
  mbdb_record_free(r);
}

TEST(Mbdb, StrdupCopiesWithTerminator) {
  char* copy = mbdb_strdup("abc");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "abc");
  // The copy is released with free, so mbdb_strdup has to allocate with malloc and not with new.
  std::free(copy);
  EXPECT_EQ(mbdb_strdup(nullptr), nullptr);
}

}  // namespace
