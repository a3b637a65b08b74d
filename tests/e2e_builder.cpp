// The index builder through its real binary: trees of real files indexed by
// tarvex-index and searched by tarvex.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "indexlib/lookup.h"
#include "indexlib/words.h"
#include "support.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

Result run_index(const std::string& dir, const std::vector<std::string>& args) {
    return run_binary(TARVEX_INDEX_BIN, dir, args);
}

// Folds only the ASCII letters A to Z, so the bytes of a UTF-8 letter such as "\xc3\xa9" pass
// through unchanged. For example, "Mixed_Case9" becomes "mixed_case9".
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// What the search prints for word over these files, found by reading them:
// each line is taken in pieces of at most 255 bytes (a newline ends a piece),
// a piece that holds the word, ASCII case ignored, is printed once after its
// path and ": ", and every printed piece ends with one newline.
std::string direct_scan(const std::vector<std::string>& paths, const std::string& word) {
    // The word is folded once here, and each piece is folded as it is tested, so matching ignores
    // ASCII case on both sides in the same way as the search does.
    std::string out, w = lower(word);
    for (const std::string& path : paths) {
        std::string text = read_text(path);
        for (size_t at = 0; at < text.size();) {
            size_t nl = text.find('\n', at);
            // A piece ends after the newline or after 255 bytes, whichever comes first. For
            // example, a line of 600 bytes plus its newline gives pieces of 255, 255 and 91 bytes,
            // and only the last of these holds the newline.
            size_t end = std::min(nl == std::string::npos ? text.size() : nl + 1, at + 255);
            std::string piece = text.substr(at, end - at);
            at = end;
            // A word that straddles the cut between two pieces is found in neither of them, and
            // the expected output keeps that behaviour.
            if (lower(piece).find(w) == std::string::npos)
                continue;
            out += path + ": " + piece;
            // A piece lacks a newline when it was cut at 255 bytes or when it is the end of a file
            // that has no final newline. The expected output still ends each printed piece with
            // exactly one newline.
            if (piece.back() != '\n')
                out += "\n";
        }
    }
    return out;
}

file_header header(const std::vector<uint8_t>& bytes) { return decode_header(bytes.data()); }

// Entries of each kind in an index's hash table.
std::vector<int> kinds_of(const std::vector<uint8_t>& bytes) {
    // Four counters, one for each value of an entry's top two bits.
    std::vector<int> kinds(4);
    const file_header h = header(bytes);
    const auto prime = static_cast<uint32_t>(h.hash_prime), at = static_cast<uint32_t>(h.hash_table_offset);
    for (uint32_t k = 0; k < prime; k++) {
        // Slot k lies 4 * k bytes past the table's offset. The multiplication is done in size_t so
        // that a large table cannot overflow 32 bits.
        uint32_t x = indexlib::get32(bytes, at + 4 * size_t{k});
        // A zero entry is an empty slot and is not counted. For any other entry, x >> 30 is its
        // kind, from 0 to 3.
        if (x != 0)
            kinds[x >> 30]++;
    }
    return kinds;
}

// Reads the index as text and copies it byte for byte, so the tests can compare indexes and decode
// their fields.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::string s = read_text(path);
    return {s.begin(), s.end()};
}

// A generated tree: words of equal length (so that no word is part of
// another, and a line holds a word exactly where the word was written),
// drawn with a skewed frequency so that some occur in one or two blocks, some
// in a few, some almost everywhere. Files are listed in the builder's order:
// a directory's files by name, then its subdirectories.
struct GeneratedTree {
    // The root of the tree. The indexer also writes utils/tarvex.dat here.
    TempDir dir;
    // Words 0 to 419 are drawn with a skew for the file bodies. Words 420 to 719 are the rare
    // words.
    std::vector<std::string> vocabulary;
    // Absolute paths in the order the builder walks them, which is also the order in which the
    // search prints them.
    std::vector<std::string> paths;

    // The same seed always gives the same vocabulary, directories and texts, so a failure can be
    // reproduced.
    explicit GeneratedTree(unsigned seed, int files = 320) {
        std::mt19937 rng(seed);
        // Thirty-six word bytes. The first 25 are the letters a to y, with no z.
        const std::string letters = "abcdefghijklmnopqrstuvwxy0123456789_";
        std::set<std::string> seen;
        // 420 words of skewed frequency, then 300 rare ones: one in each file.
        while (vocabulary.size() < 720) {
            std::string w;
            // Every twentieth word (index 19, 39, ...) begins with the two bytes of é. Its
            // remaining bytes are drawn from the letters only.
            bool utf8 = vocabulary.size() % 20 == 19;
            if (utf8)
                w = "\xc3\xa9";  // two bytes of one letter
            // The length counts bytes, so a word beginning with é gets four more bytes, and every
            // word is six bytes long.
            while (w.size() < 6)
                w.push_back(letters[rng() % (utf8 ? 25 : letters.size())]);
            // A duplicate draw is dropped, so the loop may draw more than 720 times before it
            // stops.
            if (seen.insert(w).second)
                vocabulary.push_back(w);
        }
        const std::vector<std::string> dirs = {"", "alpha", "alpha/deep", "alpha/deep/er", "beta", "gamma"};
        std::map<std::string, std::vector<std::string>> texts;
        for (int f = 0; f < files; f++) {
            char name[32];
            snprintf(name, sizeof name, "f%03d.txt", f);
            // Each file lands in a random directory, so a directory may end up with no files.
            const std::string& d = dirs[rng() % dirs.size()];
            std::string text;
            // Each file has between 2 and 21 lines.
            for (int lines = 2 + static_cast<int>(rng() % 20); lines > 0; lines--) {
                // About one line in nine holds 45 six-byte words plus their separators. Such a
                // line runs past 255 bytes, so both the search and the direct scan cut it into
                // pieces.
                int n = rng() % 9 == 0 ? 45 : 1 + static_cast<int>(rng() % 10);  // some lines over 255
                for (int i = 0; i < n; i++) {
                    double u = std::uniform_real_distribution<double>(0, 1)(rng);
                    // Cubing u skews the draws toward low indexes. For example, u = 0.5 gives
                    // index 52 and u = 0.9 gives index 306. Indexes 420 and above are never drawn
                    // here.
                    std::string w = vocabulary[static_cast<size_t>(u * u * u * 420)];
                    // About one word in five is written in upper case. Only a to z are changed,
                    // and c - 32 turns 'a' into 'A'. Digits, '_' and é stay as they are.
                    if (rng() % 5 == 0)
                        for (char& c : w)
                            if (c >= 'a' && c <= 'z')
                                c = static_cast<char>(c - 32);
                    text += w;
                    // The separators ", ", " " and "(" only go between words, never after the last
                    // word of a line.
                    text += i + 1 < n ? std::string(rng() % 3 == 0 ? ", " : rng() % 2 ? " " : "(") : "";
                }
                // The last line goes without its newline one time in three, so some files end in
                // the middle of a line.
                if (lines > 1 || rng() % 3)
                    text += "\n";
                // Just before the last line, each file gets one rare word on a line of its own.
                if (lines == 2)
                    text += vocabulary[420 + rng() % 300] + "\n";
            }
            texts[d].push_back(name);
            write_text(dir.path + (d.empty() ? "" : "/" + d) + "/" + name, text);
        }
        // The names are zero-padded ("f007.txt"), so sorting them as strings matches the order the
        // builder uses within a directory.
        for (auto& [d, names] : texts)
            std::sort(names.begin(), names.end());
        // Walk order: the root's files, then alpha, alpha/deep, alpha/deep/er, beta, gamma.
        for (const std::string& d : dirs)
            for (const std::string& name : texts[d])
                paths.push_back(dir.path + (d.empty() ? "" : "/" + d) + "/" + name);
    }
    // The index's default place, under the root of the tree.
    std::string index_file() const { return dir.path + "/utils/tarvex.dat"; }
};

// For every word of the vocabulary, the search prints exactly the direct scan.
void expect_round_trip(const GeneratedTree& tree) {
    int found = 0;
    for (size_t i = 0; i < tree.vocabulary.size(); i++) {
        std::string w = tree.vocabulary[i];
        std::string expected = direct_scan(tree.paths, w);
        // Arguments in upper case are folded like the indexed words.
        std::string arg = w;
        // Every seventh argument is given in upper case. Only ASCII letters change, so a word
        // beginning with é keeps those two bytes.
        if (i % 7 == 0)
            for (char& c : arg)
                if (c >= 'a' && c <= 'z')
                    c = static_cast<char>(c - 32);
        Result r = run_tarvex(tree.dir.path, {arg});
        // A rare word that no file drew has no expected lines, so the search must report no match
        // with status 1.
        if (expected.empty()) {
            EXPECT_EQ(r.out, "sorry, no match\n") << w;
            EXPECT_EQ(r.status, 1) << w;
            continue;
        }
        found++;
        // ASSERT stops the test at the first word that differs, rather than repeating a long
        // mismatch for every word.
        ASSERT_EQ(r.out, expected) << w;
        EXPECT_EQ(r.status, 0) << w;
        EXPECT_EQ(r.err, "") << w;
    }
    // The 420 common words together with the rare words that were drawn should give well over 500
    // words that are found. A lower count would mean the comparison was checking almost nothing.
    EXPECT_GT(found, 500);
}

// Reads the number from "N words share an entry" in the summary. It returns -1, and fails the
// EXPECT, when the phrase is missing.
int shared_in(const std::string& summary) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(summary, m, std::regex("([0-9]+) words share an entry")));
    return m.empty() ? -1 : std::stoi(m[1]);
}

TEST(BuilderRoundTrip, EveryWordFindsExactlyItsLinesThroughAllFourKinds) {
    GeneratedTree tree(11);
    // "-q" quiets the run. The tree is given as ".", relative to the directory the binary runs in.
    Result built = run_index(tree.dir.path, {"-q", "."});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err, "");
    std::vector<uint8_t> bytes = read_bytes(tree.index_file());
    std::vector<int> kinds = kinds_of(bytes);
    // The generated tree is expected to produce entries of all four kinds, so the round trip
    // exercises every kind of entry.
    for (int k = 0; k < 4; k++)
        EXPECT_GT(kinds[static_cast<size_t>(k)], 0) << "no entry of kind " << k;
    // The default table is more than twice the words.
    EXPECT_GT(header(bytes).hash_prime, 2 * header(bytes).num_words);
    expect_round_trip(tree);
}

TEST(BuilderRoundTrip, ATinyForcedTableSharesEntriesAndStaysComplete) {
    GeneratedTree tree(12);
    // Forces a hash table of about seven slots and names the tree by its absolute path, so the
    // table holds far fewer slots than there are words.
    Result built = run_index(tree.dir.path, {"-q", "--hash-slots", "7", tree.dir.path});
    ASSERT_EQ(built.status, 0) << built.err;
    std::vector<uint8_t> bytes = read_bytes(tree.index_file());
    const file_header h = header(bytes);
    auto prime = static_cast<uint32_t>(h.hash_prime), words = static_cast<uint32_t>(h.num_words);
    EXPECT_LT(prime, words) << "the table was to be crowded";
    // The summary must report that words were made to share entries.
    EXPECT_GT(shared_in(built.out), 0) << built.out;
    int entries = 0;
    for (int n : kinds_of(bytes))
        entries += n;
    // Shared entries mean there are fewer nonzero slots than words. Even so, the round trip below
    // must find every line.
    EXPECT_LT(entries, static_cast<int>(words));
    expect_round_trip(tree);
}

TEST(Builder, SummaryLineAndNoProgressOffATerminal) {
    TempDir dir;
    // The two text files hold 8 + 10 = 18 bytes, which is the "of 18" in the summary. Their three
    // distinct words are one, two and three.
    write_text(dir.path + "/a.txt", "one two\n");
    write_text(dir.path + "/sub/b.txt", "two three\n");
    // The NUL byte makes this file binary, so it is skipped and does not count as unreadable.
    write_text(dir.path + "/bin.dat", std::string("xx\0yy", 5));
    // Without -q the summary is printed. With output captured, standard output is not a terminal,
    // so no progress lines may appear before the summary.
    Result r = run_index(dir.path, {"."});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("tarvex-index: 2 files indexed, 1 skipped \\(1 binary, 0 unreadable\\), "
                          "3 words, 2 blocks, index [0-9]+ bytes \\([0-9.]+% of 18\\), 0 words share "
                          "an entry, 0 words widened; wrote " + dir.path + "/utils/tarvex.dat\n")))
        << r.out;
}

TEST(Builder, WordsAreRunsOfWordBytesAtMost255Long) {
    TempDir dir;
    std::string run255(255, 'q'), run256(256, 'z');
    // '-' splits "caf\xc3\xa9-au-lait" into the words café, au and lait, while the é bytes belong
    // to the word. The 255-byte run is a word. The 256-byte run is not.
    write_text(dir.path + "/a.txt", "Mixed_Case9 caf\xc3\xa9-au-lait\n" + run255 + "\n" + run256 + "\n");
    ASSERT_EQ(run_index(dir.path, {"-q", "."}).status, 0);
    // Both the lower-case and upper-case forms must find a.txt, because words are folded when they
    // are indexed.
    for (std::string w : {"mixed_case9", "MIXED_CASE9", "caf\xc3\xa9", "au", "lait"}) {
        Result r = run_tarvex(dir.path, {w});
        EXPECT_EQ(r.status, 0) << w;
        EXPECT_NE(r.out.find(dir.path + "/a.txt: "), std::string::npos) << w;
    }
    EXPECT_EQ(run_tarvex(dir.path, {run255}).status, 0);
    // The 256-byte run is no word; its pieces are not words either.
    for (const std::string& w : {std::string(255, 'z'), std::string("caf")}) {
        Result r = run_tarvex(dir.path, {w});
        EXPECT_EQ(r.out, "sorry, no match\n") << w.size();
    }
}

// Files read a few bytes at a time give the same index as files read whole:
// words of every length from 1 to 300 over every mix of byte classes, runs
// of 255 and 256 bytes, words at the end of a file with and without a
// newline, a NUL past the first 8 KiB, an empty file, so that each edge of a
// read meets each place in a word.
TEST(Builder, EveryReadSizeGivesTheSameIndex) {
    TempDir dir;
    // Five classes of byte, mixing letters, digits, '_', é, and the byte 0xff.
    const std::string classes[] = {"aZ9_", "\xc3\xa9Q", "x", "_7", "K\xff"};
    // Seven gaps that include tab, DEL and several newlines, so words end at many kinds of
    // non-word byte.
    const std::string gaps[] = {" ", ",\n", "--", "\t(", "\x7f", "\n\n\n", "  =  "};
    std::string mixed;
    // Lengths run from 1 to 300 bytes. Because 5 and 7 share no factor, every class meets every
    // gap across the 35 lengths of each cycle.
    for (size_t len = 1, k = 0; len <= 300; len++, k++) {
        const std::string& from = classes[k % 5];
        for (size_t i = 0; i < len; i++)
            mixed += from[(i * 7 + len) % from.size()];
        mixed += gaps[k % 7];
    }
    // The second text puts its NUL at byte 8195, past the first 8192 bytes, so the file is still
    // indexed. The third text has a 600-byte run, which is no word, and ends with "last" and no
    // newline. The last two texts end in runs of 256 and 255 bytes with no newline.
    std::vector<std::string> texts = {
        mixed,
        std::string(8190, 'a') + " tail" + std::string(1, '\0') + "after_nul " + mixed + "Ends_Without_Newline",
        std::string(255, 'r') + "\n" + std::string(256, 's') + " kept\n" + std::string(600, 'T') + "\nlast",
        "",
        "one\n",
        std::string(256, 'u'),
        std::string(255, 'v'),
    };
    for (size_t i = 0; i < texts.size(); i++)
        write_text(dir.path + "/f" + std::to_string(i) + ".txt", texts[i]);
    Result whole = run_index(dir.path, {"-q", "."});
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::smatch m;
    // Takes the word count from the summary of the run that reads whole files.
    ASSERT_TRUE(std::regex_search(whole.out, m, std::regex(" ([0-9]+) words, ")));
    std::set<std::string> distinct;
    for (const std::string& text : texts)
        for (const std::string& w : indexlib::words_of(text))
            distinct.insert(w);
    // The library's own word splitter gives the number of distinct words the builder should
    // report.
    EXPECT_EQ(std::stoul(m[1]), distinct.size());
    const std::vector<uint8_t> expected = read_bytes(dir.path + "/utils/tarvex.dat");
    // The read sizes sit around small powers of two, the 255-byte word limit and the 8 KiB binary
    // test, so each boundary of a read meets each place in a word.
    for (int size : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 255, 256, 257, 4095, 8191, 8192, 8193}) {
        Result r = run_index(dir.path, {"-q", "--read-size", std::to_string(size), "."});
        ASSERT_EQ(r.status, 0) << size << ": " << r.err;
        // Both the summary and every byte of the index must match the run that reads whole files.
        EXPECT_EQ(r.out, whole.out) << size;
        EXPECT_EQ(read_bytes(dir.path + "/utils/tarvex.dat"), expected) << "--read-size " << size;
    }
    for (const std::string& w : {std::string("ends_without_newline"), std::string(255, 'v'), std::string("tail"),
                                 std::string("kept"), std::string("last")})
        EXPECT_EQ(run_tarvex(dir.path, {w}).status, 0) << w.substr(0, 20);
    // Neither the 256-byte run at the end of a file nor its first 255 bytes may be taken as a
    // word.
    EXPECT_EQ(run_tarvex(dir.path, {std::string(255, 'u')}).out, "sorry, no match\n");
}

TEST(Builder, WordsThatShareTheirFirstEightBytesStayApart) {
    TempDir dir;
    // Of these words, "abcdefgh" is exactly eight bytes long, and each longer word begins with
    // those same eight bytes.
    const std::vector<std::string> words = {"abcdefg", "abcdefgh", "abcdefghi", "abcdefghij", "abcdefghijklmnop",
                                            "abcdefghijklmnopq", "abcdefghijklmnopr"};
    // Each word in a block of its own, and all of them, longest first, in
    // one more (a block's words are told apart as they come).
    for (size_t i = 0; i < words.size(); i++)
        write_text(dir.path + "/f" + std::to_string(i) + ".txt", words[i] + "\n");
    std::string all;
    // The idiom i-- > 0 counts down from the last word to the first, so z.txt lists the longest
    // word first.
    for (size_t i = words.size(); i-- > 0;)
        all += words[i] + "\n";
    write_text(dir.path + "/z.txt", all);
    ASSERT_EQ(run_index(dir.path, {"-q", "."}).status, 0);
    for (size_t i = 0; i < words.size(); i++) {
        Result r = run_tarvex(dir.path, {words[i]});
        EXPECT_EQ(r.status, 0) << words[i];
        // Each word fills its own line, so finding "path: word\n" shows that its own file matched
        // and that the line was printed whole.
        EXPECT_NE(r.out.find(dir.path + "/f" + std::to_string(i) + ".txt: " + words[i] + "\n"), std::string::npos)
            << words[i] << ": " << r.out;
        EXPECT_NE(r.out.find(dir.path + "/z.txt: " + words[i] + "\n"), std::string::npos)
            << words[i] << ": " << r.out;
    }
    // The builder's own check must also find the index sound.
    EXPECT_EQ(run_index(dir.path, {"-q", "--check", "."}).status, 0);
}

// The same trap at scale: a word of exactly eight bytes and a longer word
// with those first eight bytes only meet in a block's table where one probe
// runs over the other's slot, so thousands of such pairs in each of several
// blocks make sure that some do; every eight-byte word must still name its
// block.
TEST(Builder, EightByteWordsStayApartFromTheirLongerFormsInFullTables) {
    TempDir dir;
    constexpr int files = 8, pairs = 6000;
    // Writes n in base 26 into the last bytes, with 'a' as zero. For example, eight(27) is
    // "aaaaaabb". The largest n here is 47999, which fits in four letters, so every word is
    // distinct.
    auto eight = [](int n) {
        std::string w(8, 'a');
        for (int i = 7; i >= 0 && n > 0; i--, n /= 26)
            w[static_cast<size_t>(i)] = static_cast<char>('a' + n % 26);
        return w;
    };
    for (int f = 0; f < files; f++) {
        std::string text;
        for (int i = 0; i < pairs; i++) {
            std::string w = eight(f * pairs + i);
            // w + "q" is nine bytes long and shares its first eight bytes with w.
            text += w + "q " + w + "\n";  // the longer form comes first
        }
        write_text(dir.path + "/f" + std::to_string(f) + ".txt", text);
    }
    ASSERT_EQ(run_index(dir.path, {"-q", "."}).status, 0);
    const std::vector<uint8_t> bytes = read_bytes(dir.path + "/utils/tarvex.dat");
    int missing = 0;
    for (int f = 0; f < files; f++)
        for (int i = 0; i < pairs; i++) {
            const std::string w = eight(f * pairs + i);
            // Looks the word up in the index bytes through the library, without running the search
            // binary.
            indexlib::Lookup l = indexlib::lookup(bytes, w);
            ASSERT_EQ(l.error, "") << w;
            // Every missing block is counted, but only the first five get a message.
            if (std::find(l.blocks.begin(), l.blocks.end(), static_cast<uint32_t>(f)) == l.blocks.end() &&
                missing++ < 5)
                ADD_FAILURE() << w << " does not name block " << f;
        }
    EXPECT_EQ(missing, 0);
}

TEST(Builder, BinaryFilesAreSkippedByANulInTheirFirst8KiB) {
    TempDir dir;
    // Here the NUL is at byte 7.
    write_text(dir.path + "/early.bin", "needle\n" + std::string(1, '\0') + "\n");
    // The NUL is at byte 8192, just past the first 8 KiB, so this file is indexed.
    write_text(dir.path + "/late.txt", std::string(8192, 'x') + std::string(1, '\0') + "\nneedle\n");
    // The NUL is at byte 8191, the last byte of the first 8 KiB, so this file is skipped.
    write_text(dir.path + "/edge.bin", std::string(8191, 'x') + std::string(1, '\0') + "\nneedle\n");
    Result b = run_index(dir.path, {"-q", "."});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(b.out.find("1 files indexed, 2 skipped (2 binary, 0 unreadable)"), std::string::npos) << b.out;
    Result r = run_tarvex(dir.path, {"needle"});
    // Only late.txt may print, even though all three files hold the word.
    EXPECT_EQ(r.out, dir.path + "/late.txt: needle\n");
}

TEST(Builder, SymbolicLinksAreNotFollowed) {
    TempDir dir, outside;
    write_text(dir.path + "/a.txt", "inside\n");
    write_text(outside.path + "/o.txt", "elsewhere\n");
    // One link points to a file outside the tree and the other to a directory outside it. The
    // builder follows neither, so "elsewhere" must not be found.
    fs::create_symlink(outside.path + "/o.txt", dir.path + "/link.txt");
    fs::create_directory_symlink(outside.path, dir.path + "/linkdir");
    ASSERT_EQ(run_index(dir.path, {"-q", "."}).status, 0);
    EXPECT_EQ(run_tarvex(dir.path, {"inside"}).status, 0);
    EXPECT_EQ(run_tarvex(dir.path, {"elsewhere"}).out, "sorry, no match\n");
}

TEST(Builder, SameTreeGivesTheSameBytesAndTheIndexIsNeverIndexed) {
    GeneratedTree tree(13, 60);
    ASSERT_EQ(run_index(tree.dir.path, {"-q", "."}).status, 0);
    std::vector<uint8_t> first = read_bytes(tree.index_file());
    // The second run meets the first index inside the tree.
    ASSERT_EQ(run_index(tree.dir.path, {"-q", "."}).status, 0);
    EXPECT_EQ(read_bytes(tree.index_file()), first);
    // A copy elsewhere, stored under the same name, gives the same bytes too.
    TempDir copy;
    // The copy also brings the first index along, so it is deleted before the copy is indexed.
    fs::copy(tree.dir.path, copy.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove(copy.path + "/utils/tarvex.dat");
    // --mount stores the original tree's path in place of the copy's, so the copy must give the
    // same bytes.
    ASSERT_EQ(run_index(copy.path, {"-q", "--mount", tree.dir.path, "."}).status, 0);
    EXPECT_EQ(read_bytes(copy.path + "/utils/tarvex.dat"), first);
    // The first entry found in utils must be the index itself.
    EXPECT_EQ(fs::directory_iterator(copy.path + "/utils")->path().filename(), "tarvex.dat");
}

TEST(Builder, MountStoresThePrefixInsteadOfTheStagingPath) {
    TempDir top;
    std::string stage = top.path + "/stage", mounted = top.path + "/cdrom";
    write_text(stage + "/docs/readme.txt", "Hello disc\n");
    // Indexes "stage" but stores paths under cdrom. The trailing '/' of the prefix must not double
    // the separator, as the expected paths below show.
    Result b = run_index(top.path, {"-q", "--mount", mounted + "/", "stage"});
    ASSERT_EQ(b.status, 0) << b.err;
    Result before = run_tarvex(stage, {"hello"});
    // Before the rename, the search reads the stored paths, which do not exist yet.
    EXPECT_EQ(before.err, "Cannot open " + mounted + "/docs/readme.txt: No such file or directory\n");
    // After the rename the stored paths are real, and the search prints the line.
    fs::rename(stage, mounted);
    Result r = run_tarvex(mounted, {"hello"});
    EXPECT_EQ(r.out, mounted + "/docs/readme.txt: Hello disc\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Builder, OutputFileElsewhere) {
    TempDir dir, out;
    write_text(dir.path + "/a.txt", "word\n");
    // "-o" is resolved relative to the directory the run starts in. The tree is named by its
    // absolute path, so the stored path stays absolute.
    Result b = run_index(out.path, {"-q", "-o", "utils/tarvex.dat", dir.path});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_FALSE(fs::exists(dir.path + "/utils"));
    EXPECT_EQ(run_tarvex(out.path, {"word"}).out, dir.path + "/a.txt: word\n");
}

// A failed build leaves the index that was there, and no temporary file.
void expect_refused(const std::string& dir, const std::vector<std::string>& args, const std::string& err) {
    write_text(dir + "/utils/tarvex.dat", "old index");
    Result r = run_index(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_text(dir + "/utils/tarvex.dat"), "old index");
    int entries = 0;
    // Exactly one entry in utils shows that no temporary file was left behind.
    for (auto it = fs::directory_iterator(dir + "/utils"); it != fs::directory_iterator(); ++it)
        entries++;
    EXPECT_EQ(entries, 1);
}

TEST(BuilderLimits, PathOver1023BytesAsStored) {
    TempDir dir;
    std::string rel;
    // Adds 200-byte components until the stored path reaches about 1000 bytes.
    while (dir.path.size() + rel.size() < 1000)
        rel += "/" + std::string(200, 'd');
    write_text(dir.path + "/ok.txt", "fine\n");
    write_text(dir.path + rel + "/file.txt", "deep\n");
    std::string stored = dir.path + rel + "/file.txt";
    // The refusal must be the same with one thread and with four.
    for (const char* threads : {"1", "4"})
        expect_refused(dir.path, {"-q", "-j", threads, "."},
                       "tarvex-index: " + stored + ": path of " + std::to_string(stored.size()) +
                           " bytes as stored, at most 1023\n");
    // The same tree fits when stored under a short prefix.
    fs::remove(dir.path + "/utils/tarvex.dat");
    // Under the prefix "/d", the same tree is stored with a short enough path.
    EXPECT_EQ(run_index(dir.path, {"-q", "--mount", "/d", "."}).status, 0);
}

TEST(BuilderLimits, NameOver297Bytes) {
    TempDir dir;
    write_text(dir.path + "/a.txt", "x\n");
    std::string name(298, 'n');
    // A mount prefix whose single name is 298 bytes long is refused. The 297-byte name after it is
    // the largest accepted.
    expect_refused(dir.path, {"-q", "--mount", "/" + name, "."},
                   "tarvex-index: /" + name + ": name of 298 bytes, at most 297\n");
    fs::remove(dir.path + "/utils/tarvex.dat");
    EXPECT_EQ(run_index(dir.path, {"-q", "--mount", "/" + std::string(297, 'n'), "."}).status, 0);
}

TEST(BuilderLimits, MoreThan32767Directories) {
    TempDir dir;
    // Only directories that hold an indexed file get a record: 32766 here,
    // the tree's own path adds its components.
    size_t prefix = 0;
    // Counts the '/' separators in the tree's own path, one for each directory above the files.
    for (char c : dir.path)
        prefix += c == '/';
    // The limit is reduced by the components of the tree's own path, so the 32767 limit is reached
    // at the same point whatever the tree's path is.
    const size_t limit = 32767 - prefix;
    for (size_t d = 0; d <= limit; d++) {
        std::string sub = dir.path + "/" + std::to_string(d / 1000) + "/" + std::to_string(d);
        // Empty files named "f" are enough to give each directory a file.
        write_text(sub + "/f", "");
    }
    // The 32768th directory record: groups hold 1000 directories each, and
    // every group directory has a record of its own before its members.
    Result r = run_index(dir.path, {"-q", "."});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("tarvex-index: " + dir.path +
                                                   "(/[0-9]+)+: more than 32767 directories\n")))
        << r.err;
    // A refused build writes no index at all.
    EXPECT_FALSE(fs::exists(dir.path + "/utils/tarvex.dat"));
}

TEST(BuilderLimits, BlocksAndUsage) {
    TempDir dir;
    write_text(dir.path + "/a.txt", "x\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--blocks", "4097", "."}, {"--blocks", "0", "."}, {}, {".", "."},
          {"--bogus", "."}, {"-o"}, {"-j", "0", "."}, {"--area-limit", "1023", "."},
          {"--read-size", "0", "."}, {"--read-size", "1048577", "."}}) {
        Result r = run_index(dir.path, args);
        // Every usage error exits with status 2, on a single line that begins with the program's
        // name.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("tarvex-index: ", 0), 0u) << r.err;
    }
    // No refused run may create utils.
    EXPECT_FALSE(fs::exists(dir.path + "/utils"));
    // 4096 is the largest block count accepted.
    Result ok = run_index(dir.path, {"-q", "--blocks", "4096", "."});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(run_index(dir.path, {"--help"}).status, 0);
    EXPECT_EQ(run_index(dir.path, {"--version"}).out, "tarvex-index 1.0.0\n");
}

TEST(BuilderBlocks, TheBlockCountIsHonouredAndEveryBlockHoldsAFile) {
    GeneratedTree tree(14, 100);
    for (int blocks : {1, 2, 7, 100}) {
        ASSERT_EQ(run_index(tree.dir.path, {"-q", "--blocks", std::to_string(blocks), "."}).status, 0);
        std::vector<uint8_t> bytes = read_bytes(tree.index_file());
        const file_header h = header(bytes);
        auto n = static_cast<uint32_t>(h.num_blocks), files = static_cast<uint32_t>(h.num_files),
             at = static_cast<uint32_t>(h.block_table_offset);
        // The index may have fewer blocks than requested, but no more. With two or more requested
        // it must have at least two.
        EXPECT_LE(n, static_cast<uint32_t>(blocks));
        EXPECT_GE(n, std::min<uint32_t>(static_cast<uint32_t>(blocks), 2));
        uint32_t prev = 0;
        for (uint32_t b = 0; b < n; b++) {
            // The block table holds the number of the first file in each block.
            uint32_t first = indexlib::get32(bytes, at + 4 * size_t{b});
            // The first block starts at file 0, and the starts strictly increase, so every block
            // holds at least one file.
            EXPECT_TRUE(b == 0 ? first == 0 : first > prev) << blocks << " " << b;
            prev = first;
        }
        // The last block starts before the last file.
        EXPECT_LT(prev, files);
        Result c = run_index(tree.dir.path, {"-q", "--check", "."});
        EXPECT_EQ(c.status, 0) << c.out;
    }
}

// Bitmaps and lists end by the area limit (the header's own offsets).
uint32_t areas_end(const std::vector<uint8_t>& bytes) {
    const file_header h = header(bytes);
    // The areas end at whichever ends later: the file lists or the bitmaps.
    return static_cast<uint32_t>(std::max(h.filelists_offset + h.filelists_size, h.bitmaps_offset + h.bitmaps_size));
}

TEST(BuilderWidening, ASmallAreaLimitWidensCommonWordsAndKeepsRareOnesExact) {
    GeneratedTree tree(18);
    ASSERT_EQ(run_index(tree.dir.path, {"-q", "."}).status, 0);
    const std::vector<uint8_t> exact = read_bytes(tree.index_file());
    // Takes 80 bytes plus a third of the bytes past 80. For example, an exact index whose areas
    // end at 3080 gives a limit of 1080.
    const uint32_t limit = 80 + (areas_end(exact) - 80) / 3;
    ASSERT_GE(limit, 1024u) << "the tree's areas are too small for the test";
    Result built = run_index(tree.dir.path, {"-q", "--area-limit", std::to_string(limit), "."});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(built.out, m, std::regex("([0-9]+) words widened \\(their candidate bytes \\+([0-9.]+)%\\)")))
        << built.out;
    EXPECT_GT(std::stoi(m[1]), 0);
    EXPECT_GT(std::stod(m[2]), 0);
    const std::vector<uint8_t> wide = read_bytes(tree.index_file());
    // The widened areas must fit within the limit.
    EXPECT_LE(areas_end(wide), limit);
    // Every word names at least its blocks; every rare word (of at most four
    // blocks: the tree's rare words are written in one file each) names
    // exactly its blocks; some common word names more.
    int grown = 0, rare = 0;
    for (size_t i = 0; i < tree.vocabulary.size(); i++) {
        const std::string& w = tree.vocabulary[i];
        indexlib::Lookup before = indexlib::lookup(exact, w), after = indexlib::lookup(wide, w);
        ASSERT_EQ(before.error, "");
        ASSERT_EQ(after.error, "");
        // Widening may only add blocks. Every block a word named before must still be named.
        EXPECT_TRUE(std::includes(after.blocks.begin(), after.blocks.end(), before.blocks.begin(), before.blocks.end()))
            << w;
        // Words named in at most four blocks must keep exactly their blocks. These include every
        // rare word, since each rare word is written in one file.
        if (before.blocks.size() <= 4) {
            EXPECT_EQ(after.blocks, before.blocks) << w << " of " << before.blocks.size() << " blocks";
            rare++;
        }
        // Counts the words that gained blocks. At least one must have gained, or nothing was
        // widened.
        grown += after.blocks.size() > before.blocks.size();
    }
    EXPECT_GT(rare, 250);
    EXPECT_GT(grown, 0);
    expect_round_trip(tree);
    Result c = run_index(tree.dir.path, {"-q", "--check", "."});
    EXPECT_EQ(c.status, 0) << c.out;
}

TEST(BuilderWidening, TheTightestLimitStillGivesASoundIndex) {
    GeneratedTree tree(19, 120);
    // 1024 is the smallest area limit the builder accepts, since 1023 is refused as a usage error.
    Result built = run_index(tree.dir.path, {"-q", "--area-limit", "1024", "."});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_LE(areas_end(read_bytes(tree.index_file())), 1024u);
    expect_round_trip(tree);
}

TEST(BuilderThreads, TheSameBytesForAnyThreadCountAndEveryRun) {
    GeneratedTree tree(20, 200);
    // The thread counts are tried both without widening and with widening to 2048 bytes. first is
    // cleared for each, because the two give different indexes.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--area-limit", "2048"}}) {
        std::vector<uint8_t> first;
        // The counts repeat, so a difference between runs with the same count is caught, as well
        // as a difference between counts.
        for (const char* threads : {"1", "2", "8", "8", "2"}) {
            std::vector<std::string> args = {"-q", "-j", threads};
            args.insert(args.end(), extra.begin(), extra.end());
            args.push_back(".");
            Result r = run_index(tree.dir.path, args);
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<uint8_t> bytes = read_bytes(tree.index_file());
            if (first.empty())
                first = bytes;
            EXPECT_EQ(bytes, first) << "-j " << threads;
        }
    }
}

// Bitmaps and block lists lie in the order of the slots that first name
// them, lists before bitmaps, in tables small and large (whose slot numbers
// run to 23 bits) and with areas widened to fit a limit.
TEST(BuilderLayout, AreasLieInTheOrderOfTheSlotsThatFirstNameThem) {
    GeneratedTree tree(21, 120);
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, {"--hash-slots", "5000"}, {"--hash-slots", "5000000"},
          {"--area-limit", "2048"}}) {
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(".");
        Result r = run_index(tree.dir.path, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> bytes = read_bytes(tree.index_file());
        const file_header h = header(bytes);
        std::set<uint32_t> seen;
        // The last offset seen for each kind, starting at zero. Each area's offset must be above
        // the one before it of the same kind.
        uint32_t last[4] = {};
        size_t lists = 0, maps = 0;
        for (int32_t k = 0; k < h.hash_prime; k++) {
            const uint32_t x = le32(bytes.data() + h.hash_table_offset + 4 * static_cast<size_t>(k));
            // Skips empty slots, entries without an area, and areas that an earlier slot has
            // already named, since a shared area is placed by its first slot.
            if (x == 0 || !entry_has_area(x) || !seen.insert(entry_offset(x)).second)
                continue;
            const uint32_t kind = entry_kind(x);
            EXPECT_GT(entry_offset(x), last[kind]) << "slot " << k << (extra.empty() ? "" : " with " + extra[0]);
            last[kind] = entry_offset(x);
            (kind == kind_bitmap ? maps : lists)++;
            // Bitmaps lie at or past the header's bitmaps offset, and lists lie before it.
            if (kind == kind_bitmap)
                EXPECT_GE(entry_offset(x), static_cast<uint32_t>(h.bitmaps_offset));
            else
                EXPECT_LT(entry_offset(x), static_cast<uint32_t>(h.bitmaps_offset));
        }
        EXPECT_GT(lists, 10u);
        EXPECT_GT(maps, 10u);
    }
}

TEST(BuilderCheck, SoundOnAFreshIndex) {
    GeneratedTree tree(15, 80);
    ASSERT_EQ(run_index(tree.dir.path, {"-q", "."}).status, 0);
    Result c = run_index(tree.dir.path, {"--check", "."});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    // Without -q, the check prints one summary line. It names all 80 files of the tree.
    EXPECT_TRUE(std::regex_match(c.out, std::regex("tarvex-index: .*/utils/tarvex.dat: sound: header, [0-9]+ "
                                                   "blocks, 80 files, [0-9]+ directories, hash table; every "
                                                   "word of 80 files found in its blocks \\([0-9]+ words of blocks\\)\n")))
        << c.out;
}

TEST(BuilderCheck, FailsOnADamagedIndex) {
    GeneratedTree tree(16, 80);
    ASSERT_EQ(run_index(tree.dir.path, {"-q", "."}).status, 0);
    const std::vector<uint8_t> good = read_bytes(tree.index_file());
    const auto hash_at = static_cast<uint32_t>(header(good).hash_table_offset),
               prime = static_cast<uint32_t>(header(good).hash_prime);
    // Finds the first nonzero slot in the hash table, so the damage cases below can clear it or
    // overwrite it.
    uint32_t used = hash_at;
    while (indexlib::get32(good, used) == 0)
        used += 4;
    struct Damage {
        const char* what;
        size_t at;
        uint32_t value;
        const char* says;
    };
    const Damage cases[] = {
        {"filesize", offsetof(file_header, filesize), static_cast<uint32_t>(good.size() + 1), "filesize is"},
        {"blocks", offsetof(file_header, num_blocks), 5000, "num_blocks 5000"},
        {"an entry cleared", used, 0, "is not found in block"},
        {"an entry naming a far block", used, 0x40000FFFu, "names block 4095"},
        {"the table shrunk", offsetof(file_header, hash_prime), prime / 2, "hash table"},
        {"magic", offsetof(file_header, magic), 0, "magic"},
        {"bytes_per_bitmap", offsetof(file_header, bytes_per_bitmap), 9999, "bytes_per_bitmap"},
        {"strings area", offsetof(file_header, strings_offset), static_cast<uint32_t>(good.size()), "strings"},
    };
    for (const Damage& d : cases) {
        // Starts from a fresh copy each time, so exactly one field is damaged in each run.
        std::vector<uint8_t> bad = good;
        indexlib::put32(bad, d.at, d.value);
        write_index(tree.dir.path, bad);
        Result c = run_index(tree.dir.path, {"-q", "--check", "."});
        EXPECT_EQ(c.status, 1) << d.what;
        EXPECT_NE(c.out.find("NOT SOUND"), std::string::npos) << d.what << ": " << c.out;
        EXPECT_NE(c.out.find(d.says), std::string::npos) << d.what << ": " << c.out;
    }
    // Restoring the good bytes must make the check pass again. This shows the failures above came
    // from the damage alone.
    write_index(tree.dir.path, good);
    EXPECT_EQ(run_index(tree.dir.path, {"-q", "--check", "."}).status, 0);
}

TEST(BuilderCheck, FailsOnATreeThatChangedAfterIndexing) {
    GeneratedTree tree(17, 40);
    ASSERT_EQ(run_index(tree.dir.path, {"-q", "."}).status, 0);
    // The generated tree has 40 files, so file 5 exists.
    const std::string victim = tree.paths[5];
    const std::string text = read_text(victim);

    // A word added after indexing is missing from the index, and the check names it.
    write_text(victim, text + "brandnewword\n");
    Result c = run_index(tree.dir.path, {"-q", "--check", "."});
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.out.find("word 'brandnewword' is not found in block"), std::string::npos) << c.out;

    // With the file restored, the check passes again before the next change is made.
    write_text(victim, text);
    EXPECT_EQ(run_index(tree.dir.path, {"-q", "--check", "."}).status, 0);
    write_text(tree.dir.path + "/newfile.txt", "hello\n");
    c = run_index(tree.dir.path, {"-q", "--check", "."});
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.out.find(tree.dir.path + "/newfile.txt is not in the index"), std::string::npos) << c.out;

    fs::remove(tree.dir.path + "/newfile.txt");
    // With the file removed, the index still names it, and the check must report this.
    fs::remove(victim);
    c = run_index(tree.dir.path, {"-q", "--check", "."});
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.out.find(victim + " is in the index but not in the tree"), std::string::npos) << c.out;
}

}  // namespace

namespace {

TEST(BuilderTimes, EachStageIsTimedOnStandardErrorInOneLine) {
    TempDir dir;
    write_text(dir.path + "/a.txt", "alpha beta\n");
    // "--times" prints a line of stage times on standard error, even with "-q".
    Result r = run_index(dir.path, {"-q", "--times", "."});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each time is the wall time, then the processor time of all threads.
    const std::string t = "[0-9]+\\.[0-9]{2} s \\(cpu [0-9]+\\.[0-9]{2} s\\)";
    EXPECT_TRUE(std::regex_match(r.err, std::regex("tarvex-index: times: walking the tree " + t + ", reading " + t +
                                                   ", naming " + t + ", sorting words " + t + ", placing words " + t +
                                                   ", fitting areas " + t + ", laying out " + t + ", checking words " +
                                                   t + ", writing " + t + ", in all " + t + "\n")))
        << r.err;
    // A check run only walks the tree and reads the files, so only those two stages and the total
    // appear.
    Result check = run_index(dir.path, {"-q", "--times", "--check", "."});
    ASSERT_EQ(check.status, 0) << check.out;
    EXPECT_TRUE(std::regex_match(
        check.err, std::regex("tarvex-index: times: walking the tree " + t + ", reading " + t + ", in all " + t + "\n")))
        << check.err;
    // Without the option the same runs print nothing there.
    EXPECT_EQ(run_index(dir.path, {"-q", "."}).err, "");
}

}  // namespace
