/*
 * Prints the versions that carry the selected state, in one of four forms. ListArchive resets the
 * counters, finds the start directory of each group and hands it to ListDir, which prints a
 * directory's heading, subdirectories and versions before it descends. ListRun carries the state
 * shared by these calls, and ListStats gathers the totals that Footer prints, so the footer has to
 * come last. Text for the screen goes through Out, while the list file is written directly.
 */
#include "archive/listing.h"

#include <cstdio>
#include <unordered_set>
#include <vector>

#include "archive/format.h"
#include "archive/longname.h"
#include "archive/superman.h"
#include "archive/tagman.h"
#include "selection/options.h"
#include "platform/clock.h"
#include "services/llio.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::archive {

// Added up over all groups of one ListArchive call and left in place afterwards, so a caller can
// read the totals until the next call resets them.
ListCounters ListStats;

namespace {

using shell::MASK_ALWAYS;

struct ListRun {
  ListForm form = ListForm::PLAIN;
  // Stays -1 unless the form is LIST_FILE, and a negative handle is not closed at the end.
  int listFile = -1;
  // Cleared by the first directory that gets listed, whichever group it belongs to. It decides on
  // the verbose separator line and on the plain heading.
  bool firstDir = true;
  std::unordered_set<VmAddr> names;  // name nodes counted so far
  std::unordered_set<VmAddr> dirs;   // directories listed so far
};

template <class... A>
std::string Format(const char* format, A... args) {
  // Text beyond 599 characters is cut off, so long names, tag names and paths are joined with +
  // outside this function.
  char buf[600];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// The text is passed as an argument and not as the format, so a percent sign in a name is printed
// as it is.
void Out(const std::string& text) { shell::ShowMessage(MASK_ALWAYS, "%s", text.c_str()); }

// 12 characters: name, blank, extension.
std::string Padded(const Name11& n) {
  std::string s(n.begin(), n.begin() + 8);
  s += ' ';
  s.append(n.begin() + 8, n.end());
  return shell::VisibleName(s);
}

// The verbose form's 12-column name field: the padded 8.3 name, or a long
// name shown padded to 12 columns. A wider name goes on a line of its own
// (the text before the field, with its line end) and the field is blank.
std::string VerboseField(VmAddr tags, const Name11& n, std::string* ownLine) {
  // Long names are used only when the setting shows them and the tag holds a usable one. ownLine
  // is left untouched unless the name is too wide, so callers must pass it in empty.
  if (!RealNamesShown() || StoredLongName(tags).empty()) return Padded(n);
  const std::string name = shell::VisibleName(StoredLongName(tags));
  // Width is measured in screen columns, not bytes: a name of 12 columns still fits the field, one
  // of 13 goes on its own line.
  if (shell::DisplayWidth(name) <= 12) return shell::PadToWidth(name, 12);
  *ownLine = name + "\r\n";
  return std::string(12, ' ');
}

std::string AttribLetters(uint8_t a) {
  std::string s;
  if (a & ATTR_ARCHIVE) s += 'A';
  if (a & ATTR_READONLY) s += 'R';
  if (a & ATTR_SYSTEM) s += 'S';
  if (a & ATTR_HIDDEN) s += 'H';
  return s;
}

// Each word brings its own leading blank, so archive plus hidden gives " Arch Hid" and no
// attributes give an empty string.
std::string AttribWords(uint8_t a) {
  std::string s;
  if (a & ATTR_ARCHIVE) s += " Arch";
  if (a & ATTR_READONLY) s += " R/O";
  if (a & ATTR_SYSTEM) s += " Sys";
  if (a & ATTR_HIDDEN) s += " Hid";
  return s;
}

const char* MonthName(int month) {
  static const char* const NAMES[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                      "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  // The month field of a DOS date has four bits and can hold 0 or 13 to 15, which must not index
  // the table.
  return month >= 1 && month <= 12 ? NAMES[month - 1] : "???";
}

std::string VerboseDate(uint32_t time) {
  const platform::ClockTime t = platform::UnpackDosDateTime(time);
  return Format("%s-%02d-%4d  %2d:%02d:%02d", MonthName(t.month), t.day, t.year, t.hour, t.minute, t.second);
}

std::string DumpDate(uint32_t time) {
  const platform::ClockTime t = platform::UnpackDosDateTime(time);
  return Format("      DATE(MDY)=%02d %02d %04d\r\n      TIME(HMS)=%02d %02d %02d\r\n", t.month, t.day, t.year,
                t.hour, t.minute, t.second);
}

std::vector<std::string> TagNames(VmAddr head) {
  std::vector<std::string> names;
  // The next address is taken from the loaded copy of the node. Repeated names stay in the result,
  // since TagSummary counts them.
  for (VmAddr a = head; !services::VmIsNull(a);) {
    const TagNode t = LoadTag(a);
    names.emplace_back(t.header.Name());
    a = t.next;
  }
  return names;
}

std::string TagSummary(VmAddr head) {
  const std::vector<std::string> names = TagNames(head);
  std::string s;
  // Only neighbours with the same name are folded, so the order of the tags stays visible: A, A,
  // B, A becomes " 2*[A] [B] [A]".
  for (size_t i = 0; i < names.size();) {
    size_t j = i;
    while (j < names.size() && names[j] == names[i]) ++j;
    const size_t run = j - i;
    s += run >= 2 ? Format(" %d*", static_cast<int>(run)) : std::string(" ");
    s += "[" + shell::VisibleName(names[i]) + "]";
    i = j;
  }
  return s;
}

std::string DumpTail(VmAddr tags, uint8_t attributes, uint32_t time) {
  std::string s = DumpDate(time);
  s += "      ATTRIB=" + AttribLetters(attributes) + "\r\n";
  for (const std::string& n : TagNames(tags)) s += "      TAG=[" + shell::VisibleName(n) + "]\r\n";
  return s;
}

// Shows the tag's text up to the first NUL or the end of the data, without the checks of
// StoredLongName and whatever the display setting says. A name that is refused elsewhere therefore
// still appears in the dump.
std::string DumpLongName(VmAddr tags) {
  const VmAddr tag = FindTag(tags, TAG_LONG_NAME);
  if (services::VmIsNull(tag)) return {};
  const std::vector<uint8_t> data = TagData(tag);
  std::string name;
  for (uint8_t c : data) {
    if (c == 0) break;
    name += static_cast<char>(c);
  }
  return "      LONGNAME=[" + shell::VisibleName(name) + "]\r\n";
}

// Looks at the directory's own versions and not below it, and stops at the first selected one.
bool HasSelected(VmAddr dir) {
  const DirNode d = LoadDir(dir);
  for (VmAddr n = d.firstName; !services::VmIsNull(n);) {
    const NameNode nn = LoadName(n);
    for (VmAddr v = nn.versions; !services::VmIsNull(v);) {
      const VersionNode vn = LoadVersion(v);
      if (vn.state == VERSION_SELECTED) return true;
      v = vn.next;
    }
    n = nn.next;
  }
  return false;
}

// Five plain entries to a line.
struct Columns {
  // Entries put since the last full restart of the row. A multiple of 5 means the output stands at
  // the start of a line.
  int count = 0;
  void Put(const std::string& entry) {
    // The blank goes before an entry and not after it, so five entries of 15 columns take 5 * 15 +
    // 4 = 79 columns.
    if (count % 5 != 0) Out(" ");
    Out(entry);
    if (++count % 5 == 0) Out("\r\n");
  }
  // An entry of width columns: in the row when it fits its column of
  // width, else on a line of its own, the row going on below it.
  void PutName(const std::string& text, size_t width) {
    if (shell::DisplayWidth(text) <= width) {
      Put(shell::PadToWidth(text, width));
      return;
    }
    Finish();
    Out(text + "\r\n");
    // Finish ends a started row but leaves count alone. Without the reset after, say, three
    // entries, the next one would begin with a blank and its row would break after two.
    count = 0;
  }
  void Finish() {
    if (count % 5 != 0) Out("\r\n");
  }
};

// Prints by the state of the versions, not by the specification that led here, so one visit shows
// what all groups selected in this directory.
void ListDir(ListRun& run, VmAddr dir, bool recurse) {
  // Returning here also skips the subdirectories. That loses nothing, because recurse is the same
  // for all groups and the earlier visit has gone through them.
  if (!run.dirs.insert(dir).second) return;  // reached by an earlier specification
  const DirNode d = LoadDir(dir);
  const bool selectedHere = HasSelected(dir);
  const std::string path = shell::VisibleName(DirPrefixText(dir, RealNamesShown()));
  switch (run.form) {
    case ListForm::DUMP: Out("LIST [\\" + path + "]\r\n"); break;
    case ListForm::VERBOSE:
      if (!run.firstDir) Out("\x04" + std::string(76, '-') + "\r\n");
      Out("\x04--> Directory of \\" + path + "\r\n\x07");
      break;
    case ListForm::PLAIN:
      // The first directory gets its heading even when nothing in it is selected; later ones are
      // named only if they have something to show.
      if (run.firstDir || selectedHere) Out("\x04--> Directory of \\" + path + "\r\n\x07");
      break;
    case ListForm::LIST_FILE: break;
  }
  run.firstDir = false;

  // Shared by the subdirectories and the files below, so in the plain form the files go on in the
  // row where the directories stopped.
  Columns cols;
  // The list file gets file names only, and the plain form leaves out the subdirectories of a
  // directory without selected versions.
  if (run.form != ListForm::LIST_FILE && (run.form != ListForm::PLAIN || selectedHere)) {
    for (VmAddr s = d.firstSubdir; !services::VmIsNull(s);) {
      const DirNode sd = LoadDir(s);
      if (sd.state != DIR_EMPTY) {
        const std::string name = shell::VisibleName(Name11ToText(sd.entry.name));
        if (run.form == ListForm::DUMP) {
          Out("   DIR\r\n      NAME=[" + name + "]\r\n" + DumpLongName(sd.tags) +
              DumpTail(sd.tags, sd.entry.attributes, sd.entry.time));
        } else if (run.form == ListForm::VERBOSE) {
          std::string ownLine;
          const std::string field = VerboseField(sd.tags, sd.entry.name, &ownLine);
          Out(ownLine + field + " <DIR>" + TagSummary(sd.tags) + "\r\n");
        } else if (RealNamesShown()) {
          cols.PutName("[" + ShownName(sd.tags, sd.entry.name) + "]", 15);
        } else {
          // The bracket and a field of 14 make 15 columns, the same width as a file entry.
          cols.Put(Format("[%-14s", (name + "]").c_str()));
        }
      }
      s = sd.nextSibling;
    }
  }

  uint32_t dirNames = 0;
  uint32_t dirVersions = 0;
  for (VmAddr n = d.firstName; !services::VmIsNull(n);) {
    const NameNode nn = LoadName(n);
    // Numbers the versions of a name that are not deleted, selected or not, so a version has the
    // same number whatever was selected. With a chain of selected, deleted, unselected, selected,
    // the two listed ones get 0 and 2.
    uint32_t index = 0;
    bool counted = false;
    for (VmAddr v = nn.versions; !services::VmIsNull(v);) {
      const VersionNode vn = LoadVersion(v);
      // Skipped without raising index, so deleted versions leave no gap in the numbers.
      if (vn.state == VERSION_DELETED) {
        v = vn.next;
        continue;
      }
      if (vn.state == VERSION_SELECTED) {
        const std::string name = shell::VisibleName(Name11ToText(vn.entry.name));
        switch (run.form) {
          case ListForm::LIST_FILE: {
            const std::string line = DisplayName(v, index) + "\r\n";
            services::FileWrite(line.data(), run.listFile, static_cast<uint32_t>(line.size()));
            break;
          }
          case ListForm::DUMP:
            // NAME is the 8.3 name here in any case; the long name has a line of its own. VERSION
            // is written for number 0 too.
            Out("   FILE\r\n      NAME=[" + name + "]\r\n" + DumpLongName(vn.tags) +
                Format("      VERSION=%ld\r\n      SIZE=%ld\r\n", static_cast<long>(index),
                       static_cast<long>(vn.info.length)) +
                "      CHECK=" + DumpCheckText(vn.info.checksum, vn.info.length) + "\r\n" +
                DumpTail(vn.tags, vn.entry.attributes, vn.entry.time));
            break;
          case ListForm::VERBOSE: {
            std::string ownLine;
            const std::string field = VerboseField(vn.tags, vn.entry.name, &ownLine);
            // Four blanks take the place of the semicolon, the two-column number and its blank, so
            // the lengths line up for numbers up to 99.
            std::string line = index == 0 ? Format("%s    %9lu  ", field.c_str(),
                                                   static_cast<unsigned long>(vn.info.length))
                                          : Format("%s;%-2ld %9lu  ", field.c_str(),
                                                   static_cast<long>(index),
                                                   static_cast<unsigned long>(vn.info.length));
            line += VerboseDate(vn.entry.time) + " " + AttribWords(vn.entry.attributes) + TagSummary(vn.tags) +
                    "\r\n";
            Out(ownLine + line);
            break;
          }
          case ListForm::PLAIN:
            if (RealNamesShown()) {
              const std::string shown = ShownName(vn.tags, vn.entry.name);
              cols.PutName(index == 0 ? shown : shown + ";" + std::to_string(index), 15);
            } else {
              cols.Put(Format("%-15s", index == 0 ? name.c_str()
                                                  : Format("%s;%ld", name.c_str(), static_cast<long>(index)).c_str()));
            }
            break;
        }
        ++ListStats.versions;
        ListStats.bytes += vn.info.length;
        ++dirVersions;
        // Counts the name once however many of its versions are listed. Three names with 1, 1 and
        // 3 selected versions give dirNames 3 and dirVersions 5, and the summary then mentions the
        // revisions.
        if (!counted) {
          counted = true;
          ++dirNames;
          if (run.names.insert(n).second) ++ListStats.names;
        }
      }
      ++index;
      v = vn.next;
    }
    n = nn.next;
  }

  if (run.form == ListForm::VERBOSE) {
    if (dirNames == 0) {
      Out("     no matching files\r\n");
    } else if (dirVersions > dirNames) {
      Out(dirNames == 1 ? Format("      1 matching file (%lu file revisions)\r\n", static_cast<unsigned long>(dirVersions))
                        : Format("%7lu matching files (%lu file revisions)\r\n", static_cast<unsigned long>(dirNames),
                                 static_cast<unsigned long>(dirVersions)));
    } else {
      Out(dirNames == 1 ? std::string("     1 matching file\r\n")
                        : Format("%7lu matching files\r\n", static_cast<unsigned long>(dirNames)));
    }
  } else if (run.form == ListForm::PLAIN) {
    // Ends a row that has fewer than five entries, so that the next heading starts on a new line.
    cols.Finish();
  }

  // Going down only after the directory's own files and summary keeps each directory's output in
  // one piece. This second walk skips empty directories as the first one does.
  if (!recurse) return;
  for (VmAddr s = d.firstSubdir; !services::VmIsNull(s);) {
    const DirNode sd = LoadDir(s);
    if (sd.state != DIR_EMPTY) ListDir(run, s, true);
    s = sd.nextSibling;
  }
}

// "C:\DOCS" becomes "\DOCS", and "C:" alone becomes empty.
std::string StripDrive(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') path = path.substr(2);
  return std::string(path);
}

void Footer(const ListRun& run) {
  const ArchiveSlot& slot = CurrentSlot();
  // Without an open input the length is 0, and the ratio line is then left out.
  const uint64_t archiveLength = slot.input >= 0 ? services::FileLength(slot.input) : 0;
  const std::string label(slot.endInfo.label.begin(), slot.endInfo.label.end());
  switch (run.form) {
    case ListForm::DUMP:
      Out("END\r\nSPEC-SECTION\r\n" + Format("    DAMPRO = %d\r\n", slot.storedProtection ? 1 : 0));
      if (slot.endInfo.HasLabel()) Out(Format("    VOLLABEL = \"%.11s\"\r\n", label.c_str()));
      // Only the last two decimal digits are shown: 205 prints as 5.
      Out(Format("    KRX-REVISION = %d\r\n", slot.info.createdRevision % 100) + "END\r\n");
      break;
    case ListForm::VERBOSE: {
      Out(std::string("\r\n\x04") +
          (slot.storedProtection ? "Archive is damage protected, " : "Archive is NOT damage protected, "));
      Out(slot.endInfo.HasLabel() ? Format("archive volume label is \"%.11s\"\n\r", label.c_str())
                                  : std::string("archive has no volume label\n\r"));
      // Split after \x05 because the A that follows is a hex digit and would be read as part of
      // the escape.
      Out(Format("\x05" "Archive created by Karvex II revision %d  ", slot.info.createdRevision % 100) +
          "\r\n\x04");
      auto g = [](uint64_t v) { return shell::FormatGrouped(static_cast<int64_t>(v)); };
      Out(Format("files listed           = %-8s", g(ListStats.versions).c_str()) +
          Format("total length listed files = %s bytes\r\n", g(ListStats.bytes).c_str()));
      Out(Format("files in archive       = %-8s", g(slot.stats.fileRecords).c_str()) +
          Format("total length all files    = %s bytes\r\n", g(slot.stats.totalLength).c_str()));
      Out(Format("directories in archive = %-8s", g(slot.stats.dirRecords).c_str()) +
          Format("archive length            = %s bytes\r\n", g(archiveLength).c_str()));
      // The ratio is that of the whole archive, not of the files listed.
      const std::string ratio = CompressionRatioText(slot.stats.totalLength, archiveLength, true);
      if (!ratio.empty()) Out("\x05" + ratio + "\r\n");
      break;
    }
    case ListForm::PLAIN: {
      Out(Format("\x04" "files listed = %s", shell::FormatGrouped(ListStats.versions).c_str()) +
          Format(" (%s bytes)\r\n", shell::FormatGrouped(static_cast<int64_t>(ListStats.bytes)).c_str()));
      const std::string ratio = CompressionRatioText(slot.stats.totalLength, archiveLength, false);
      if (!ratio.empty()) Out("\x05" + ratio + "\r\n");
      break;
    }
    case ListForm::LIST_FILE: break;
  }
}

}  // namespace

// Checksum 0x1234 with length 0x00010002 gives 0x4809 for the high half and 0xD16C for the low
// half, so the text is "12344809D16C". The checksum stands first in clear, so a reader can undo
// the mixing and get the length back.
std::string DumpCheckText(uint16_t checksum, uint32_t length) {
  const uint32_t high = (length >> 16) ^ checksum ^ DUMP_CHECK_HIGH_KEY;
  const uint32_t low = (length & 0xFFFF) ^ checksum ^ DUMP_CHECK_LOW_KEY;
  return Format("%04X%08lX", static_cast<unsigned>(checksum),
                static_cast<unsigned long>(((high & 0xFFFF) << 16) | (low & 0xFFFF)));
}

std::string CompressionRatioText(uint64_t t, uint64_t a, bool verbose) {
  // Both values shrink together, which keeps their ratio nearly the same. At 1000000 or less, a *
  // 1000 is at most 1000000000 and fits a 32-bit long.
  while (t > 1000000 || a > 1000000) {
    t /= 10;
    a /= 10;
  }
  // Checked after the scaling, since a small value may have become 0 there; both are divisors
  // below.
  if (t == 0 || a == 0) return {};
  // For t = 5000 and a = 2000, r is 250 and p is 400: 1:2.50, 60.0% reduction, 40.0% left.
  const long r = static_cast<long>(t * 100 / a);
  const long p = static_cast<long>(a * 1000 / t);
  // Beyond this point t is larger than a, so p is below 1000 and the reduction cannot turn
  // negative.
  if (r <= 100) return {};
  return Format(verbose ? "compression ratio      = 1:%ld.%02ld  (%ld.%1ld%% reduction, %ld.%1ld%% left)"
                        : "compression ratio = 1:%ld.%02ld  (%ld.%1ld%% reduction, %ld.%1ld%% left)",
                r / 100, r % 100, (1000 - p) / 10, (1000 - p) % 10, p / 10, p % 10);
}

void ListArchive(commands::SpecList& specs, ListForm form, const std::string& listFile) {
  ListStats = ListCounters{};
  ListRun run;
  run.form = form;
  if (form == ListForm::LIST_FILE)
    run.listFile = services::FileOpen(listFile.c_str(), services::OPEN_CREATE | services::OPEN_MUST |
                                                            services::OPEN_WRITE_CACHE);
  // Put back after the walk, so the caller's current directory in the archive is the same as
  // before the listing.
  const VmAddr saved = CurrentDir();
  const bool recurse = commands::Options.subdirectories != 0;
  // Groups are kept newest first; list them in the order they were given.
  for (auto it = specs.groups.rbegin(); it != specs.groups.rend(); ++it) {
    const VmAddr start = FindRealPath(StripDrive(it->directory));
    // A group whose directory is not found in the archive is passed over without a message.
    if (!services::VmIsNull(start)) ListDir(run, start, recurse);
  }
  SetCurrentDir(saved);
  Footer(run);
  if (run.listFile >= 0) services::FileClose(run.listFile);
}

}  // namespace krx::archive
