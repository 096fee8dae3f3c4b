// Every TOVI_OPTIONS keyword, in the order in which the parser tries them, and the words that
// signed tags may carry when no keyword matched.
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/foundation/OptionParser_internal.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/TrustedFile.h"

namespace tovi {

namespace {

// Turns one option tag into changes of an option set. HandleKeyword tries the tag against
// kKeywords in table order, and the first match runs its handler, which writes fields of the set
// and, where MayApply() or Scratch() allow it, passes the set or a switch on to the cloud side.
// HandlePrefixedWord takes the words behind a leading + or - and reports those it does not know.
// Both share urifile_chosen in the ParseCall, so that an explicit choice of the URI mode survives
// a later "+cloud".
constexpr const char kHardlinkTable[] =
    ":0=off:1=virtual:2=copyvirt:3=symcloudvirt:4=symcloudall:5=copycloudvirt:"
    "6=copycloudnocross:7=copycloudall:7=default:";
constexpr const char kUriFileTable[] = ":0=off:1=strict:2=root:3=pwd:4=any:3=default:";
// One number may stand before several words: link and links are both listed under 3, as pwd and
// default are in the table above.
constexpr const char kCloudRootOverTable[] =
    ":0=off:1=devid:2=exact:3=resolve:2=default:3=link:3=links:9=exe:";

// Decimal (or other base) number at the start of `text`: false when there are no digits.
bool LeadingNumber(const std::string& text, int base, long long* value, const char** end) {
  const char* start = text.c_str();
  char* stop = nullptr;
  // Cleared so that a caller can tell an overflow afterwards: strtoll then gives the nearest limit
  // and sets errno, while this function still returns true.
  errno = 0;
  *value = std::strtoll(start, &stop, base);
  // The end pointer points into the caller's string and is valid only while that string lives
  // unchanged.
  if (end != nullptr) {
    *end = stop;
  }
  return stop != start;
}

// Handlers store their new field first and call this last, so that the set handed on already holds
// the change.
void ApplyIf(bool condition, const OptionSet& set) {
  if (condition) {
    ApplyCloudOptionsFrom(set);
  }
}

// One keyword: its name, forms and handler. Handlers run only for a matched tag.
using Handler = void (*)(ParseCall&, const TagMatch&);
struct Keyword {
  const char* name;
  FormSet forms;
  Handler handler;
};

// The sign sets the switch even when the value is refused. A number from 1 to 2147483647 with
// nothing behind it goes to write_count, and a value that does not begin with a number goes to
// write_text. Values such as "0", "-3" and "12abc" change neither and are reported.
void Write(ParseCall& c, const TagMatch& m) {
  OptionSet& s = c.set;
  s.write = !m.minus();
  if (!m.has_value()) {
    return;
  }
  long long number = 0;
  const char* end = nullptr;
  if (!LeadingNumber(m.value, 10, &number, &end)) {
    s.write_text = m.value;
  } else if (number > 0 && *end == '\0' && errno == 0 && number <= INT32_MAX) {
    s.write_count = static_cast<int32_t>(number);
  } else {
    Diag(c.verbose, "Could not cleanly decode a positive number for +write from =%s\n",
         m.value.c_str());
  }
}

void Logfile(ParseCall& c, const TagMatch& m) {
  OptionSet& s = c.set;
  // Once the file names are fixed, a tag with another name is dropped as a whole, so its sign does
  // not switch logging either. A tag that repeats the present name, or gives none, still works as
  // a switch.
  if (m.has_value() && s.file_options_fixed() && m.value != s.logfile_name) {
    Diag(c.verbose, "TOVI_OPTIONS: tag '%s' ignored: file names are fixed at start-up\n",
         c.tag.c_str());
    return;
  }
  s.logfile = !m.minus();
  if (m.has_value()) {
    s.logfile_name = m.value;
  }
}

// Looks at the first character of the value only and keeps its low four bits: "3" is 0x33 and
// gives 3, while "12" gives 1. An empty value gives 0; without a value the sign decides between 0
// and 1.
int32_t LowFourBits(const TagMatch& m) {
  if (m.has_value()) {
    return m.value.empty() ? 0 : (m.value[0] & 0xF);
  }
  return m.minus() ? 0 : 1;
}

void Loglevel(ParseCall& c, const TagMatch& m) {
  c.set.loglevel = LowFourBits(m);
}
void Skip32bit(ParseCall& c, const TagMatch& m) {
  c.set.skip32bit = static_cast<uint8_t>(LowFourBits(m));
}
void Wrexclude(ParseCall& c, const TagMatch& m) {
  c.set.wrexclude = m.value;
}
void Wrinclude(ParseCall& c, const TagMatch& m) {
  c.set.wrinclude = m.value;
}

// The value is read as hexadecimal, with or without "0x", so "10" gives 16. A value without
// hexadecimal digits gives 0, and of a longer number only the low 32 bits are kept.
void ShowServerMessages(ParseCall& c, const TagMatch& m) {
  if (m.minus() || !m.has_value()) {
    c.set.showservermessages = 0;
    return;
  }
  c.set.showservermessages = static_cast<uint32_t>(std::strtoull(m.value.c_str(), nullptr, 16));
}

// xattrdir, xattrfile and xattrmaster exclude one another: each of their handlers clears the other
// two flags before it sets its own, so the last such tag wins and a minus form leaves all three
// off. They also share xattr_side_name, which a tag without a value leaves as it was.
void XattrDir(ParseCall& c, const TagMatch& m) {
  c.set.xattrmaster = false;
  c.set.xattrfile = false;
  c.set.xattrdir = !m.minus();
  if (m.has_value()) {
    c.set.xattr_side_name = m.value;
  }
}
void XattrFile(ParseCall& c, const TagMatch& m) {
  c.set.xattrmaster = false;
  c.set.xattrdir = false;
  c.set.xattrfile = !m.minus();
  if (m.has_value()) {
    c.set.xattr_side_name = m.value;
  }
}
void XattrMaster(ParseCall& c, const TagMatch& m) {
  c.set.xattrdir = false;
  c.set.xattrfile = false;
  c.set.xattrmaster = !m.minus();
  if (m.has_value()) {
    c.set.xattr_side_name = m.value;
  }
}
// The minus form is tested first and gives "."; a value is taken as it is, even when empty; the
// bare word goes back to the default prefix.
void XattrFail(ParseCall& c, const TagMatch& m) {
  if (m.minus()) {
    c.set.xattr_prefix = ".";
  } else if (m.has_value()) {
    c.set.xattr_prefix = m.value;
  } else {
    c.set.xattr_prefix = OptionSet::Defaults().xattr_prefix;
  }
}
void XattrList(ParseCall& c, const TagMatch& m) {
  c.set.xattrlist = !m.minus();
}
void XattrForceSideFile(ParseCall& c, const TagMatch& m) {
  c.set.xattrforcesidefile = !m.minus();
}

// DebugWords is called in three distinct ways: with the value, with null for the minus form, and
// with an empty string for the bare word. Null and empty must therefore not be merged here. The
// value is tested first, so the sign plays no part when there is one.
void Debug(ParseCall& c, const TagMatch& m) {
  if (m.has_value()) {
    DebugWords(m.value.c_str(), c.set, c.verbose);
  } else if (m.minus()) {
    DebugWords(nullptr, c.set, c.verbose);
  } else {
    DebugWords("", c.set, c.verbose);
  }
}

void Static(ParseCall& c, const TagMatch& m) {
  c.set.static_on = !m.minus();
}

void TraceStatic(ParseCall& c, const TagMatch& m) {
  if (m.minus()) {
    c.set.tracestatic = 0;
  } else if (!m.value.empty()) {
    // The parser gets the address of the present flags, while the bare word below adds its two
    // flags to those already set.
    ParseSubOptions(kTraceStaticWords, m.value.c_str(), &c.set.tracestatic, c.set, c.verbose,
                    "tracestatic");
  } else {
    c.set.tracestatic |= kTraceStaticIntercept | kTraceStaticDlang;
  }
}

// An empty value clears the path just as the minus form does; staticskip follows the same rule.
void StaticPath(ParseCall& c, const TagMatch& m) {
  c.set.staticpath = (!m.minus() && !m.value.empty()) ? m.value : std::string();
}
void StaticSkip(ParseCall& c, const TagMatch& m) {
  c.set.staticskip = (!m.minus() && !m.value.empty()) ? m.value : std::string();
}

void Copy(ParseCall& c, const TagMatch& m) {
  OptionSet& s = c.set;
  // A set that copies for everything goes back to the defaults first. A following "+name" then
  // extends the default program list instead of an empty one, and a plain list does not keep
  // copy_all from the earlier tag.
  if (s.copy && s.copy_all && s.copy_programs.empty()) {
    const OptionSet& d = OptionSet::Defaults();
    s.copy = d.copy;
    s.copy_all = d.copy_all;
    s.copy_programs = d.copy_programs;
  }
  s.copy = !m.minus();
  if (!m.has_value()) {
    return;
  }
  // Appends to the list: with "x" stored, the value "+a:b" gives "x:a:b".
  if (!m.value.empty() && m.value[0] == '+') {
    s.copy_programs += ":" + m.value.substr(1);
  } else if (m.value.empty() || m.value == "*") {
    // An empty list together with copy_all stands for everything, which is the state the test at
    // the top of this handler looks for.
    s.copy_programs.clear();
    s.copy_all = true;
  } else {
    s.copy_programs = m.value;
  }
}

void AllFormats(ParseCall& c, const TagMatch& m) {
  if (m.has_value()) {
    c.set.all_formats = OptionSet::Defaults().all_formats;
  }
}

void Hardlink(ParseCall& c, const TagMatch& m) {
  if (!m.has_value()) {
    c.set.hardlink = kHardlinkCopyCloudAll;
    return;
  }
  // A word that is not found leaves the mode as it was.
  if (auto digit = LookupValueWord(m.value.c_str(), kHardlinkTable, "hardlink", c.verbose)) {
    c.set.hardlink = static_cast<uint8_t>(*digit);
  }
}

void NotificationConfig(ParseCall& c, const TagMatch& m) {
  if (!m.value.empty()) {
    c.set.notification_config = m.value;
    // The file is read when change notifications start: a name that cannot be read is said
    // now, with the option, rather than only in the log much later.
    std::string text, why;
    // The name is already stored at this point, so a failed read leads to the message only. The
    // text read here is thrown away.
    TrustedFileRule rule;
    rule.follow_links = true;
    if (!ReadTrustedFile(m.value, rule, &text, &why)) {
      Diag(c.verbose,
           "TOVI_OPTIONS: tag '%s': the notification configuration %s %s; no watchers or "
           "senders are read from it\n",
           c.tag.c_str(), m.value.c_str(), why.c_str());
    }
  }
}
void NotificationEnable(ParseCall& c, const TagMatch& m) {
  c.set.notification_enable = !m.minus();
}
void NotificationTokenTag(ParseCall& c, const TagMatch& m) {
  // The length is counted in bytes, so in UTF-8 a letter outside ASCII takes more than one of the
  // 8.
  if (m.value.size() == 8) {
    c.set.notification_token_tag = m.value;
  } else {
    Diag(c.verbose,
         "TOVI_OPTIONS: tag '%s' ignored: a notification token tag has 8 characters (this one "
         "%zu); it stays '%s'\n",
         c.tag.c_str(), m.value.size(), c.set.notification_token_tag.c_str());
  }
}
void NotificationAutoReg(ParseCall& c, const TagMatch& m) {
  c.set.notification_auto_reg = !m.minus();
}
void Thumbnails(ParseCall& c, const TagMatch& m) {
  c.set.thumbnails = !m.minus();
}

void NotificationUrl(ParseCall& c, const TagMatch& m) {
  if (!m.value.empty()) {
    std::string url = m.value;
    // Removes all slashes at the end, not just one: "host/a//" becomes "host/a".
    while (!url.empty() && url.back() == '/') {
      url.pop_back();
    }
    c.set.notification_url = url;
  }
  LogPrintf(kLogDebug, "Using notification endpoint: '%s'", c.set.notification_url.c_str());
}

// Requires a digit in first place, which refuses the sign or leading blank that strtoll would
// accept. The number must lie between `low` and 2147483647; otherwise the field silently keeps its
// value. Text behind the number is not looked at, so "30s" gives 30.
void SetIfInRange(const TagMatch& m, long long low, int32_t* field) {
  long long number = 0;
  if (!m.value.empty() && std::isdigit(static_cast<unsigned char>(m.value[0])) &&
      LeadingNumber(m.value, 10, &number, nullptr) && errno == 0 && number >= low &&
      number <= INT32_MAX) {
    *field = static_cast<int32_t>(number);
  }
}
void BatchInterval(ParseCall& c, const TagMatch& m) {
  SetIfInRange(m, 1, &c.set.notification_batch_interval);
}
void BatchThreshold(ParseCall& c, const TagMatch& m) {
  SetIfInRange(m, 1, &c.set.notification_batch_threshold);
}
void BurstInterval(ParseCall& c, const TagMatch& m) {
  SetIfInRange(m, 1, &c.set.notification_burst_interval);
}
// Zero is allowed here, unlike for the other four numbers that use SetIfInRange.
void CoarseDelayTicks(ParseCall& c, const TagMatch& m) {
  SetIfInRange(m, 0, &c.set.notification_coarse_delay_ticks);
}
void CreateProtectionSecs(ParseCall& c, const TagMatch& m) {
  SetIfInRange(m, 1, &c.set.notification_create_protection_secs);
}

// The list is not kept in the option set but goes straight to SetExclusiveWriteExtensions, so the
// tag has no effect in a parse that may not apply. The std::set drops duplicate entries.
void ExclWrite(ParseCall& c, const TagMatch& m) {
  auto items = SplitColonList(m.value);
  if (c.MayApply()) {
    SetExclusiveWriteExtensions(std::set<std::string>(items.begin(), items.end()));
  }
}

// The word "default" restores the default and any other value must begin with a nonzero number,
// which may be negative. Zero, a number outside 32 bits or a value without a number returns early,
// with the field unchanged and nothing applied.
void CloudDirTimeout(ParseCall& c, const TagMatch& m) {
  long long number = 0;
  if (m.value == "default") {
    c.set.clouddirtimeout = OptionSet::Defaults().clouddirtimeout;
  } else if (LeadingNumber(m.value, 10, &number, nullptr) && number != 0 && number >= INT32_MIN &&
             number <= INT32_MAX) {
    c.set.clouddirtimeout = static_cast<int32_t>(number);
  } else {
    return;
  }
  ApplyIf(c.MayApply(), c.set);
}

// Reads the number in `base` and applies the set only when the field was stored. With base 8,
// "755" gives 493, and "789" stops at the 8 and gives 7. `nonzero` refuses 0, which the two modes
// need and the ids do not, since 0 is a valid uid and gid. A number too large even for strtoll
// comes back as a 64-bit limit and fails the range test.
void SetNumber(ParseCall& c, const TagMatch& m, int base, bool nonzero, int32_t* field) {
  long long number = 0;
  if (LeadingNumber(m.value, base, &number, nullptr) && (!nonzero || number != 0) &&
      number >= INT32_MIN && number <= INT32_MAX) {
    *field = static_cast<int32_t>(number);
    ApplyIf(c.MayApply(), c.set);
  }
}
void Uid(ParseCall& c, const TagMatch& m) {
  SetNumber(c, m, 10, false, &c.set.uid);
}
void Gid(ParseCall& c, const TagMatch& m) {
  SetNumber(c, m, 10, false, &c.set.gid);
}
void FileMode(ParseCall& c, const TagMatch& m) {
  SetNumber(c, m, 8, true, &c.set.filemode);
}
void DirMode(ParseCall& c, const TagMatch& m) {
  SetNumber(c, m, 8, true, &c.set.dirmode);
}

void Symlinks(ParseCall& c, const TagMatch& m) {
  c.set.symlinks = !m.minus();
  ApplyIf(c.MayApply(), c.set);
}

void RetryMultiplier(ParseCall& c, const TagMatch& m) {
  char* end = nullptr;
  const double given = std::strtod(m.value.c_str(), &end);
  // The number must be the whole value: "2x" is refused rather than read as 2.
  const bool whole = end != m.value.c_str() && *end == '\0';
  // The self-comparison is true only for NaN, which strtod reads from "nan". It has to be caught
  // here, because comparisons with NaN are false and it would pass both limits below.
  if (!whole || given != given) {
    // A typo must not turn the retries down: the multiplier stays as it was.
    Diag(c.verbose, "TOVI_OPTIONS: '%s' is not a number from 0 to 10000; it stays %g\n",
         c.tag.c_str(), static_cast<double>(c.set.retry_multiplier));
    return;
  }
  // Numbers outside the range are moved to the nearer limit: "-1" gives 0, and both "20000" and
  // "inf" give 10000.
  const double value = given < 0.0 ? 0.0 : given > 10000.0 ? 10000.0 : given;
  if (value != given) {
    Diag(c.verbose, "TOVI_OPTIONS: '%s' is not a number from 0 to 10000; taken as %g\n",
         c.tag.c_str(), value);
  }
  c.set.retry_multiplier = static_cast<float>(value);
  ApplyIf(c.MayApply(), c.set);
}

// "retry-after-max=N": the longest a throttling server's Retry-After makes a request wait, in
// seconds, 0 to 86400 (a larger wish waits this long; 0 retries at once).
void RetryAfterMax(ParseCall& c, const TagMatch& m) {
  long long value = 0;
  if (!LeadingNumber(m.value, 10, &value, nullptr)) {
    Diag(c.verbose, "Could not decode a number of seconds for retry-after-max from =%s\n",
         m.value.c_str());
    return;
  }
  // A number too long for 64 bits also ends here, since strtoll gives the nearest limit for it:
  // 86400 is stored for a positive one and 0 for a negative one.
  if (value < 0 || value > 86400) {
    value = value < 0 ? 0 : 86400;
    Diag(c.verbose, "TOVI_OPTIONS: '%s' is not a number of seconds from 0 to 86400; taken as %lld\n",
         c.tag.c_str(), value);
  }
  c.set.retry_after_max = static_cast<int32_t>(value);
  ApplyIf(c.MayApply(), c.set);
}

void AttrCache(ParseCall& c, const TagMatch& m) {
  long long value = std::strtoll(m.value.c_str(), nullptr, 10);
  // The limit comes before the multiplication, so the stored number is at most 600000 and fits the
  // field: "5" gives 5000 and "900" gives 600000. A value without a number gives 0.
  value = value < 0 ? 0 : value > 600 ? 600 : value;
  c.set.attrcache = static_cast<int32_t>(value * 1000);
}

void KelvaneMinSize(ParseCall& c, const TagMatch& m) {
  int64_t size = ParseSizeValue(c.tag.c_str(), m.value.c_str(), c.verbose);
  // A negative result changes nothing; the mask bit is set only together with the field.
  if (size >= 0) {
    c.set.kelvane_min_size = size;
    c.set.SetMaskBits(kSetMaskKelvaneMinSize);
  }
}

// Signed overflow is undefined in C++, so the builtin reports it instead. The sign of `value`
// alone then picks the limit, which is right only for a positive factor, as both callers pass. For
// example, 16777216 with a factor of 2^40 would be 2^64 and gives INT64_MAX.
int64_t ScaleOrSaturate(long long value, int64_t factor) {
  int64_t product = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(value), factor, &product)) {
    return value < 0 ? INT64_MIN : INT64_MAX;
  }
  return product;
}

// Base 0 accepts decimal, octal with a leading 0 and hexadecimal with 0x. Only the first character
// behind the number picks the factor, so "2K" and "2KB" both give 2048, and "2" gives 2097152. In
// a hexadecimal number a B is a digit: "0x1B" is 27 MiB.
void AsyncCloseSize(ParseCall& c, const TagMatch& m) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  long long number = 0;
  const char* end = nullptr;
  int64_t factor = kMiB;
  if (!LeadingNumber(m.value, 0, &number, &end)) {
    Diag(c.verbose, "ERROR: Could not extract a number from %s\n", c.tag.c_str());
    number = 0;
  } else {
    switch (*end) {
      case '\0':  // a plain number counts in MiB
        factor = kMiB;
        break;
      case 'B':
      case 'b':
        factor = 1;
        break;
      case 'K':
      case 'k':
        factor = int64_t{1} << 10;
        break;
      case 'M':
      case 'm':
        factor = kMiB;
        break;
      case 'G':
      case 'g':
        factor = int64_t{1} << 30;
        break;
      case 'T':
      case 't':
        factor = int64_t{1} << 40;
        break;
      default:
        Diag(c.verbose,
             "ERROR: Could not extract a file size scaling factor (KMGT) after the number from "
             "%s\n",
             c.tag.c_str());
        factor = kMiB;
        break;
    }
  }
  c.set.async_close_size = ScaleOrSaturate(number, factor);
  // Held back by Scratch() alone, as for the cachehome, lockpath and cache-clean handlers, whereas
  // the numeric handlers above ask MayApply().
  ApplyIf(!c.Scratch(), c.set);
}

// The result is in seconds: "90" gives 90, "2H" gives 7200 and "1d" gives 86400. M means minutes
// here, not a size. Unlike in AsyncCloseSize, a missing number or an unknown unit returns early
// and leaves both the field and its mask bit alone.
void KelvaneMinAge(ParseCall& c, const TagMatch& m) {
  long long number = 0;
  const char* end = nullptr;
  if (!LeadingNumber(m.value, 0, &number, &end)) {
    Diag(c.verbose, "ERROR: Could not extract a number from %s\n", c.tag.c_str());
    return;
  }
  int64_t factor = 0;
  switch (*end) {
    case '\0':
    case 'S':
    case 's':
      factor = 1;
      break;
    case 'M':
    case 'm':
      factor = 60;
      break;
    case 'H':
    case 'h':
      factor = 3600;
      break;
    case 'D':
    case 'd':
      factor = 86400;
      break;
    default:
      Diag(c.verbose,
           "ERROR: Could not extract a time scaling factor (SMHD) after the number from %s\n",
           c.tag.c_str());
      return;
  }
  c.set.kelvane_min_age = ScaleOrSaturate(number, factor);
  c.set.SetMaskBits(kSetMaskKelvaneMinAge);
}

void KelvaneExclExt(ParseCall& c, const TagMatch& m) {
  c.set.kelvane_excl_ext = m.value;
  c.set.SetMaskBits(kSetMaskKelvaneExclExt);
}

// Does nothing on purpose of the table: the tag still matches its row, so HandleKeyword reports it
// as handled.
void Http(ParseCall&, const TagMatch&) {}

// The switch is not stored in the option set. It goes to a hook, whose answer is dropped, and only
// when the parse may apply; Az and Gs work the same way.
void S3(ParseCall& c, const TagMatch& m) {
  if (c.MayApply()) {
    ForwardSwitch(GetOptionCoreHooks().enable_s3_clouds, !m.minus());
  }
}
void Az(ParseCall& c, const TagMatch& m) {
  if (c.MayApply()) {
    ForwardSwitch(GetOptionCoreHooks().enable_az_clouds, !m.minus());
  }
}
void Gs(ParseCall& c, const TagMatch& m) {
  if (c.MayApply()) {
    ForwardSwitch(GetOptionCoreHooks().enable_gs_clouds, !m.minus());
  }
}

void DebugTest(ParseCall& c, const TagMatch& m) {
  if (!c.apply) {
    return;
  }
  if (c.Scratch()) {
    c.set.debugtest = false;
  } else if (!m.minus()) {
    // Stores what the hook answers, so the flag stays off when the hook returns false. Without a
    // hook, ForwardSwitch answers true.
    c.set.debugtest = ForwardSwitch(GetOptionCoreHooks().add_test_clouds, true);
  }
}

// The minus form clears the field, a value replaces it even when empty, and the bare word restores
// `fallback`. The field must belong to c.set, because that set is what gets applied at the end.
void StringWithDefault(ParseCall& c, const TagMatch& m, std::string* field,
                       const std::string& fallback) {
  if (m.minus()) {
    field->clear();
  } else if (m.has_value()) {
    *field = m.value;
  } else {
    *field = fallback;
  }
  ApplyIf(!c.Scratch(), c.set);
}
void CacheHome(ParseCall& c, const TagMatch& m) {
  StringWithDefault(c, m, &c.set.cachehome, OptionSet::Defaults().cachehome);
}
void LockPath(ParseCall& c, const TagMatch& m) {
  StringWithDefault(c, m, &c.set.lockpath, OptionSet::Defaults().lockpath);
}

// The same three forms as StringWithDefault, with 0 for the minus form. A value without a number
// also gives 0.
void NumberWithDefault(ParseCall& c, const TagMatch& m, int32_t* field, int32_t fallback) {
  if (m.minus()) {
    *field = 0;
  } else if (m.has_value()) {
    *field = static_cast<int32_t>(std::strtol(m.value.c_str(), nullptr, 10));
  } else {
    *field = fallback;
  }
  ApplyIf(!c.Scratch(), c.set);
}
void CacheCleanSearch(ParseCall& c, const TagMatch& m) {
  NumberWithDefault(c, m, &c.set.cachecleansearch, OptionSet::Defaults().cachecleansearch);
}
void CacheCleanDelete(ParseCall& c, const TagMatch& m) {
  NumberWithDefault(c, m, &c.set.cachecleandelete, OptionSet::Defaults().cachecleandelete);
}

void CloudRoot(ParseCall& c, const TagMatch& m) {
  // Until the shared instance exists, the tag counts as handled but leaves the prefix alone.
  if (!OptionSet::InstanceExists()) {
    return;
  }
  if (m.minus()) {
    c.set.SetCloudPrefix("");
  } else if (m.has_value()) {
    c.set.SetCloudPrefix(m.value.c_str());
  } else if (c.set.cloud_prefix.empty()) {
    // The bare word only fills an empty prefix; one that was set before stays.
    c.set.SetCloudPrefix(OptionSet::Defaults().cloud_prefix.c_str());
  }
}

// Called at the end of CloudRootOver, when mode and path are both settled. A scratch set does not
// reach the hook.
void ApplyCloudRootOverHook(OptionSet& set) {
  if (set.scratch()) {
    return;
  }
  auto hooks = GetOptionCoreHooks();
  if (hooks.apply_cloud_root_over) {
    hooks.apply_cloud_root_over(set);
  }
}

void CloudRootOver(ParseCall& c, const TagMatch& m) {
  OptionSet& s = c.set;
  // A leading '/' marks a path rather than a mode word. It changes the mode only when that is off:
  // after "exact", a path tag stores the path and the mode stays exact.
  if (m.has_value() && !m.value.empty() && m.value[0] == '/') {
    s.cloudrootover_path = m.value;
    if (s.cloudrootover == kCloudRootOverOff) {
      s.cloudrootover = kCloudRootOverPath;
    }
  } else if (m.has_value()) {
    if (auto digit =
            LookupValueWord(m.value.c_str(), kCloudRootOverTable, "cloudrootover", c.verbose)) {
      // The path is kept, so that a mode and a path can come from two tags in either order.
      s.cloudrootover = *digit;
    } else if (s.cloudrootover == kCloudRootOverOff) {
      s.cloudrootover_path.clear();
    }
  } else {
    s.cloudrootover = m.minus() ? kCloudRootOverOff : kCloudRootOverExact;
    // The bare word and the minus form start afresh, without the path of an earlier tag.
    s.cloudrootover_path.clear();
  }
  ApplyCloudRootOverHook(s);
}

// Edits a colon-separated list; the first character of the value picks the operation. '!' or '-'
// removes the named entries, '&' keeps only those, '+' or '|' appends, and anything else replaces
// the whole list.
void CloudRootOverUnload(ParseCall& c, const TagMatch& m) {
  std::string& list = c.set.cloudrootoverunload;
  if (!m.has_value() || m.value.empty()) {
    if (m.has_value()) {
      list = m.value;  // an empty value replaces the list
    } else if (m.minus()) {
      list.clear();
    } else if (list.empty()) {
      list = OptionSet::Defaults().cloudrootoverunload;
    }
    return;
  }
  const char first = m.value[0];
  const std::string rest = m.value.substr(1);
  if (first == '!' || first == '-') {
    if (list.empty()) {
      return;
    }
    auto entries = SplitColonList(list);
    bool removed = false;
    for (const auto& pattern : SplitColonList(rest)) {
      // Repeats until the pattern is found no more, so duplicates go too. The found entry is
      // blanked instead of erased, which keeps the indexes steady, and the loop ends only if a
      // blanked entry no longer matches.
      for (int at; (at = FindProgramPattern(entries, pattern)) >= 0;) {
        entries[static_cast<size_t>(at)].clear();
        removed = true;
      }
    }
    if (removed) {
      list = JoinColonList(entries);
    }
  } else if (first == '&') {
    if (list.empty()) {
      return;
    }
    auto entries = SplitColonList(list);
    std::vector<bool> keep(entries.size(), false);
    for (const auto& pattern : SplitColonList(rest)) {
      // Each pattern searches a fresh copy, so an entry found by an earlier pattern can be found
      // again. The marks are gathered by index, which keeps the order of the list: "&c:a" on
      // "a:b:c" gives "a:c".
      auto remaining = entries;
      for (int at; (at = FindProgramPattern(remaining, pattern)) >= 0;) {
        keep[static_cast<size_t>(at)] = true;
        remaining[static_cast<size_t>(at)].clear();
      }
    }
    std::vector<std::string> kept;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (keep[i]) {
        kept.push_back(entries[i]);
      }
    }
    if (kept.size() != entries.size()) {
      list = JoinColonList(kept);
    }
  } else if (first == '+' || first == '|') {
    // An empty list takes the text without a colon in front: "+x" gives "x" there, but "a:x" when
    // the list holds "a".
    list += (list.empty() ? "" : ":") + rest;
  } else {
    list = m.value;
  }
}

// Serves urlpath, urlfile and urifile, which differ only in that the minus form of urlpath also
// clears forceuri.
void UriFileCommon(ParseCall& c, const TagMatch& m, bool is_urlpath) {
  OptionSet& s = c.set;
  if (m.minus()) {
    s.urifile = kUriFileOff;
    if (is_urlpath) {
      s.forceuri = false;
    }
  } else if (m.has_value()) {
    if (auto digit = LookupValueWord(m.value.c_str(), kUriFileTable, "urifile", c.verbose)) {
      s.urifile = static_cast<uint8_t>(*digit);
    }
  } else {
    s.urifile = kUriFilePwd;
  }
  // Set even when the word was not found and the mode stayed as it was: the tag still counts as
  // the choice that "+cloud" must respect.
  c.urifile_chosen = true;
}
void UrlPath(ParseCall& c, const TagMatch& m) {
  UriFileCommon(c, m, true);
}
void UriFile(ParseCall& c, const TagMatch& m) {
  UriFileCommon(c, m, false);
}

void Pipes(ParseCall& c, const TagMatch& m) {
  c.set.pipes = !m.minus();
}

void TotalSpaceOverride(ParseCall& c, const TagMatch& m) {
  int64_t size = ParseSizeValue(c.tag.c_str(), m.value.c_str(), c.verbose);
  if (size > 0) {
    c.set.total_space_override = size;
    // Keeps the free space from exceeding the total: with 10 GiB free and a new total of 4 GiB,
    // the free space becomes 2 GiB.
    if (size < c.set.free_space_override) {
      c.set.free_space_override = size / 2;
    }
  } else if (size == 0) {
    Diag(c.verbose, "ERROR: cannot set %s to 0\n", "total_space_override");
  }
}

void FreeSpaceOverride(ParseCall& c, const TagMatch& m) {
  int64_t size = ParseSizeValue(c.tag.c_str(), m.value.c_str(), c.verbose);
  if (size > 0) {
    c.set.free_space_override = size;
    // The reverse of the rule in TotalSpaceOverride: the newer tag wins and the total follows.
    // With a total of 5 GiB, 8 GiB free raises it to 16 GiB. Above half of INT64_MAX the doubling
    // would overflow, so the total stops at that limit.
    if (c.set.total_space_override < size) {
      c.set.total_space_override = size > INT64_MAX / 2 ? INT64_MAX : size * 2;
    }
  }
}

// Searched from top to bottom, and the first match ends the search, so the order matters wherever
// a tag could match two rows. Spellings with the same meaning, such as "cp" and "copy", are
// separate rows with one handler. The FormSet of a row is what Match gets to decide which forms of
// the tag are accepted.
const Keyword kKeywords[] = {
    {"wr", FormSet::kFull, Write},
    {"write", FormSet::kFull, Write},
    {"logfile", FormSet::kStandard, Logfile},
    {"loglevel", FormSet::kStandard, Loglevel},
    {"skip32bit", FormSet::kFull, Skip32bit},
    {"wrexclude", FormSet::kStandard, Wrexclude},
    {"wrinclude", FormSet::kStandard, Wrinclude},
    {"showservermessages", FormSet::kStandard, ShowServerMessages},
    {"xattrdir", FormSet::kStandard, XattrDir},
    {"xattrfile", FormSet::kStandard, XattrFile},
    {"xattrmaster", FormSet::kStandard, XattrMaster},
    {"xattrfail", FormSet::kStandardNoQuotes, XattrFail},
    {"xattrlist", FormSet::kSwitch, XattrList},
    {"xattrforcesidefile", FormSet::kSwitch, XattrForceSideFile},
    {"debug", FormSet::kStandardNoQuotes, Debug},
    {"static", FormSet::kStandardNoQuotes, Static},
    {"tracestatic", FormSet::kStandardNoQuotes, TraceStatic},
    {"staticpath", FormSet::kStandard, StaticPath},
    {"staticskip", FormSet::kStandard, StaticSkip},
    {"cp", FormSet::kFull, Copy},
    {"copy", FormSet::kFull, Copy},
    {"all-formats", FormSet::kStandard, AllFormats},
    {"hardlink", FormSet::kStandardNoQuotes, Hardlink},
    {"notification_config", FormSet::kStandardNoQuotes, NotificationConfig},
    {"notification_enable", FormSet::kStandard, NotificationEnable},
    {"notification_auto_reg", FormSet::kStandard, NotificationAutoReg},
    {"thumbnails", FormSet::kSwitch, Thumbnails},
    {"notification_url", FormSet::kStandardNoQuotes, NotificationUrl},
    {"notification_token_tag", FormSet::kStandardNoQuotes, NotificationTokenTag},
    {"notification_batch_interval", FormSet::kValueRequired, BatchInterval},
    {"notification_batch_threshold", FormSet::kValueRequired, BatchThreshold},
    {"notification_burst_interval", FormSet::kValueRequired, BurstInterval},
    {"notification_coarse_delay_ticks", FormSet::kValueRequired, CoarseDelayTicks},
    {"notification_create_protection_secs", FormSet::kValueRequired, CreateProtectionSecs},
    {"exclwrite", FormSet::kValueRequired, ExclWrite},
    {"clouddirtimeout", FormSet::kValueRequired, CloudDirTimeout},
    {"uid", FormSet::kValueRequired, Uid},
    {"gid", FormSet::kValueRequired, Gid},
    {"filemode", FormSet::kValueRequired, FileMode},
    {"dirmode", FormSet::kValueRequired, DirMode},
    {"symlinks", FormSet::kSwitch, Symlinks},
    {"retry-multiplier", FormSet::kValueRequired, RetryMultiplier},
    {"retry-after-max", FormSet::kValueRequired, RetryAfterMax},
    {"attrcache", FormSet::kValueRequired, AttrCache},
    {"kelvane_min_size", FormSet::kValueRequired, KelvaneMinSize},
    {"async-close-size", FormSet::kValueRequired, AsyncCloseSize},
    {"kelvane_min_age", FormSet::kValueRequired, KelvaneMinAge},
    {"kelvane_excl_ext", FormSet::kValueRequired, KelvaneExclExt},
    {"http", FormSet::kSwitch, Http},
    {"s3", FormSet::kSwitch, S3},
    {"az", FormSet::kSwitch, Az},
    {"gs", FormSet::kSwitch, Gs},
    {"debugtest", FormSet::kSwitch, DebugTest},
    {"cachehome", FormSet::kStandard, CacheHome},
    {"lockpath", FormSet::kStandard, LockPath},
    {"cachecleansearch", FormSet::kStandardNoQuotes, CacheCleanSearch},
    {"cachecleandelete", FormSet::kStandardNoQuotes, CacheCleanDelete},
    {"cloudroot", FormSet::kFullNoQuotes, CloudRoot},
    {"cloudrootover", FormSet::kStandard, CloudRootOver},
    {"cloudrootoverunload", FormSet::kStandard, CloudRootOverUnload},
    {"urlpath", FormSet::kFull, UrlPath},
    {"urlfile", FormSet::kFull, UriFile},
    {"urifile", FormSet::kFull, UriFile},
    {"pipes", FormSet::kSwitch, Pipes},
    {"total_space_override", FormSet::kValueRequired, TotalSpaceOverride},
    {"free_space_override", FormSet::kValueRequired, FreeSpaceOverride},
};

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  // A text shorter than the prefix does not match, because its terminating zero differs from the
  // prefix character at that place.
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// Without a hook the wanted state itself is the answer, as if the switch had worked. The test is
// needed because calling an empty std::function throws.
bool ForwardSwitch(const std::function<bool(bool)>& hook, bool on) {
  return hook ? hook(on) : on;
}

// Returns true once a row has matched, even if its handler refused the value, so true does not
// mean that an option changed. False leaves the tag to the caller.
bool HandleKeyword(ParseCall& call) {
  for (const Keyword& keyword : kKeywords) {
    TagMatch m = call.Match(keyword.name, keyword.forms);
    if (m.matched()) {
      keyword.handler(call, m);
      return true;
    }
  }
  // These forms have no row in the table. Each head is cut off by its own length, so
  // "uricompat=a:b" and "+uricompat=a:b" both store "a:b".
  for (const char* head : {"uricompat=", "+uricompat="}) {
    if (StartsWithNoCase(call.tag, head)) {
      call.set.uricompat_programs = call.tag.substr(std::strlen(head));
      call.set.uricompat = true;
      return true;
    }
  }
  return false;
}

// The tag must not be empty: its first character is taken as the sign, and anything but '+' counts
// as minus. Names are compared without regard to case. Whole words and the longer prefixes are
// tested before the short prefix "mt".
void HandlePrefixedWord(ParseCall& call) {
  OptionSet& s = call.set;
  const bool plus = call.tag[0] == '+';
  const std::string word = call.tag.substr(1);
  auto is = [&](const char* name) {
    return strcasecmp(word.c_str(), name) == 0;
  };

  if (is("clouddirtree")) {
    s.clouddirtree = plus;
    ApplyIf(call.MayApply(), s);
  } else if (is("cloud")) {
    s.cloud = plus;
    // Without an explicit choice the URI mode follows the cloud switch, to pwd or to off. After a
    // urifile tag with "root", "+cloud" leaves root in place; a urifile tag that comes later sets
    // the mode in any case.
    if (!call.urifile_chosen) {
      s.urifile = plus ? kUriFilePwd : kUriFileOff;
    }
  } else if (plus && StartsWithNoCase(word, "cloud=")) {
    s.cloud = true;
    if (OptionSet::InstanceExists()) {
      // The 6 skips "cloud=", so that only the text behind the equals sign becomes the prefix.
      s.SetCloudPrefix(word.c_str() + 6);
    }
    if (!call.urifile_chosen) {
      s.urifile = kUriFilePwd;
    }
  } else if (is("urlpathappfixtovicreds")) {
    if (!call.urifile_chosen) {
      s.urifile = kUriFileRoot;
    }
    s.uricompat = plus;
    // Counts as a choice of its own, so that a later "+cloud" does not move the mode from root to
    // pwd.
    call.urifile_chosen = true;
  } else if (is("uricompat")) {
    s.uricompat = plus;
  } else if (is("forceuri")) {
    s.forceuri = !plus;
  } else if (is("fileprefetch")) {
    s.fileprefetch = plus;
  } else if (StartsWithNoCase(word, "urlpathappfixtovicreds=")) {
    if (!call.urifile_chosen) {
      s.urifile = kUriFileRoot;
    }
    s.forceuri = plus;
    s.uricompat = true;
    call.urifile_chosen = true;
    s.uricompat_programs = word.substr(std::strlen("urlpathappfixtovicreds="));
  } else if (StartsWithNoCase(word, "closekeepcache")) {
    const std::string after = word.substr(std::strlen("closekeepcache"));
    if (after.empty()) {
      // The word without a value stands for 10; "closekeepcache=25" stores 25.
      s.closekeepcache = 10;
    } else if (after[0] == '=') {
      s.closekeepcache = static_cast<int32_t>(std::strtol(after.c_str() + 1, nullptr, 10));
    }
  } else if (StartsWithNoCase(word, "mt")) {
    // The bare word follows the sign and resets the number to 0, while a number is taken only with
    // a plus: "+mt=8" stores 8 and turns mt on.
    const std::string after = word.substr(2);
    if (after.empty()) {
      s.mt = plus;
      s.mt_value = 0;
    } else if (plus && after[0] == '=') {
      s.mt_value = static_cast<int32_t>(std::strtol(after.c_str() + 1, nullptr, 10));
      s.mt = true;
    }
  } else {
    Diag(call.verbose, "TOVI_OPTIONS: tag '%s' ignored: Token not recognised after +/-\n",
         call.tag.c_str());
  }
}

}  // namespace tovi
