// Each TOVI_OPTIONS keyword: its forms, its value syntax and the field it changes, driven from
// a table of option strings and the resulting field values and diagnostics.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "tovifs/foundation/OptionSet.h"

namespace tovi {
namespace {

// Feeds option strings to a scratch OptionSet and compares one field and the standard-error text
// with a table row. The Str overloads turn fields of different types into text, FIELD wraps the
// reading of a field in a function, and Case ties both to the string that is parsed. ParseScratch
// captures the diagnostics while it parses and returns them to the main loop. Two further tests
// leave the table: one parses without verbose and expects silence, the other fixes the file names
// between two parses and checks that the log file name stays as it was.
std::string Str(const std::string& v) {
  return v;
}
// A plain function is preferred to the template below when both match exactly, so bool fields
// print as words. Without this overload true would go through the integer conversion and read "1".
std::string Str(bool v) {
  return v ? "true" : "false";
}
// Keeps the fraction: through the template 2.5 would be cut to "2". The stream's default of six
// significant digits suits the retry multiplier, whose upper limit prints as "10000"; a value of
// 1000000 would switch to exponent form, "1e+06".
std::string Str(float v) {
  std::ostringstream out;
  out << v;
  return out.str();
}
// Takes the remaining field types, integers and enumerations alike, by converting to long long.
// The largest value the table expects, 9223372036854775807, just fits; an unsigned 64-bit value
// above it would come out negative. A double field would land here too and lose its fraction, so
// it would need an overload of its own.
template <class T>
std::string Str(T v) {
  return std::to_string(static_cast<long long>(v));
}

// The argument is pasted in as a member name, so one macro serves fields of different types. The
// lambda captures nothing and reads the set when it is called, that is after parsing, and the type
// of the member picks the Str overload: FIELD(filemode) after "filemode=0644" yields "420",
// FIELD(symlinks) after "symlinks" yields "true".
#define FIELD(name)        \
  [](const OptionSet& s) { \
    return Str(s.name);    \
  }

// A row looks at one field. An option that changes several fields therefore appears in several
// rows, as "total_space_override=1M" does for the total and the free space, and a repeated option
// that prints something has to give its diagnostic in full in each of its rows.
struct Case {
  // Words are separated by spaces and take effect from left to right, so a later word can undo an
  // earlier one: "loglevel=5 -loglevel" ends at 0. Quotes keep a space inside a value:
  // "xattrdir='my dir' xattrlist" is two words. The quotes are stripped for xattrdir, but
  // xattrfail keeps them as part of its value.
  const char* options;
  // Two lambdas never share a type, even with the same text, so std::function gives them the
  // common type that an array element needs.
  std::function<std::string(const OptionSet&)> field;
  // The value as Str prints it, in the unit the field holds and not as it was typed: the octal
  // mode 755 reads 493, attrcache=2 reads 2000 because seconds become milliseconds, and
  // kelvane_min_age=2h reads 7200 seconds.
  const char* expected;
  const char* diagnostic;  // exact standard-error text; nullptr = nothing printed
};

// Parses into a scratch set, so that no process-wide setting changes.
std::string ParseScratch(const char* options, OptionSet* set) {
  // Has to come before the parse. Apply is on below, so without the scratch mark words such as
  // uid=5 would be pushed to the process-wide cloud block and affect other tests. The mark is also
  // why "debugtest" leaves its field false in the table.
  set->set_scratch(true);
  ::testing::internal::CaptureStderr();
  // The two true arguments are verbose and apply. Verbose is needed because the table checks the
  // diagnostics, which are not printed without it; apply takes the parse through the same path as
  // a real one, with the scratch mark holding back the pushes.
  set->ParseOptions(options, true, true, " ");
  // Ends the capture begun before the parse and hands over its text. Googletest allows one capture
  // of standard error at a time, so an early return between the two calls would break the next
  // test that starts one.
  return ::testing::internal::GetCapturedStderr();
}

// A bare kelvane_min_size counts bytes but a bare async-close-size counts megabytes: 64 gives 64 *
// 1048576 = 67108864. 8E is 2^63, one more than a signed 64-bit number holds, so it is clamped.
// total_space_override=1M alone sets the free space to half, 524288; a following
// free_space_override=3G is larger than that total, which then becomes twice the free space,
// 6442450944. In tracestatic, report is 1 and intercept is 16, and a "-" between names takes a
// flag away: "report,intercept-report" goes 1, 17, 16.
const Case kCases[] = {
    // write / wr
    {"write=abc", FIELD(write_text), "abc", nullptr},
    {"write=32", FIELD(write_count), "32", nullptr},
    {"write=0", FIELD(write_count), "16",
     "Could not cleanly decode a positive number for +write from =0\n"},
    {"write=5x", FIELD(write_count), "16",
     "Could not cleanly decode a positive number for +write from =5x\n"},
    {"wr", FIELD(write), "true", nullptr},
    {"wr -write", FIELD(write), "false", nullptr},
    {"-write=4", FIELD(write_count), "4", nullptr},
    // logfile, loglevel, skip32bit
    {"logfile=a.log", FIELD(logfile_name), "a.log", nullptr},
    {"logfile", FIELD(logfile), "true", nullptr},
    {"logfile -logfile", FIELD(logfile), "false", nullptr},
    {"loglevel=12", FIELD(loglevel), "1", nullptr},
    {"loglevel=3", FIELD(loglevel), "3", nullptr},
    {"loglevel", FIELD(loglevel), "1", nullptr},
    {"loglevel=5 -loglevel", FIELD(loglevel), "0", nullptr},
    {"skip32bit=0", FIELD(skip32bit), "0", nullptr},
    {"-skip32bit", FIELD(skip32bit), "0", nullptr},
    {"-skip32bit=7", FIELD(skip32bit), "7", nullptr},
    // wrexclude, wrinclude, showservermessages
    {"wrexclude=*.tmp", FIELD(wrexclude), "*.tmp", nullptr},
    {"wrexclude=a wrexclude", FIELD(wrexclude), "", nullptr},
    {"wrinclude=*.doc", FIELD(wrinclude), "*.doc", nullptr},
    {"showservermessages=ff", FIELD(showservermessages), "255", nullptr},
    {"showservermessages=1ffffffff", FIELD(showservermessages), "4294967295", nullptr},
    {"showservermessages=ff -showservermessages", FIELD(showservermessages), "0", nullptr},
    // extended-attribute side storage
    {"xattrfile=.attrs", FIELD(xattr_side_name), ".attrs", nullptr},
    {"xattrfile=.attrs", FIELD(xattrdir), "false", nullptr},
    {"xattrfile=.attrs", FIELD(xattrfile), "true", nullptr},
    {"XATTRDIR=x", FIELD(xattr_side_name), "x", nullptr},
    {"xattrdir", FIELD(xattr_side_name), ".tovi_xattr", nullptr},
    {"xattrmaster=m", FIELD(xattrmaster), "true", nullptr},
    {"xattrmaster=m xattrdir", FIELD(xattrmaster), "false", nullptr},
    {"xattrdir='my dir' xattrlist", FIELD(xattr_side_name), "my dir", nullptr},
    {"xattrdir='my dir' xattrlist", FIELD(xattrlist), "true", nullptr},
    {"xattrdir=\"a b c\"", FIELD(xattr_side_name), "a b c", nullptr},
    {"xattrdir=''", FIELD(xattr_side_name), "", nullptr},
    {"xattrfail", FIELD(xattr_prefix), "user.tovi.", nullptr},
    {"-xattrfail", FIELD(xattr_prefix), ".", nullptr},
    {"xattrfail='q'", FIELD(xattr_prefix), "'q'", nullptr},
    {"xattrforcesidefile", FIELD(xattrforcesidefile), "true", nullptr},
    {"-xattrdir=x", FIELD(xattr_side_name), ".tovi_xattr",
     "TOVI_OPTIONS: tag '-xattrdir=x' ignored: xattrdir Disable cannot not be assigned\n"
     "TOVI_OPTIONS: tag '-xattrdir=x' ignored: Token not recognised after +/-\n"},
    // debug, static, tracestatic, staticpath, staticskip
    {"debug", FIELD(debug_flags), "1", nullptr},
    {"debug -debug", FIELD(debug_flags), "0", nullptr},
    {"-static", FIELD(static_on), "false", nullptr},
    {"tracestatic", FIELD(tracestatic), "48", nullptr},
    {"tracestatic", FIELD(static_on), "false", nullptr},
    {"tracestatic=report", FIELD(tracestatic), "1", nullptr},
    {"tracestatic=report,intercept-report", FIELD(tracestatic), "16", nullptr},
    {"tracestatic=report,intercept,-report", FIELD(tracestatic), "17", nullptr},  // "," keeps +
    {"tracestatic -tracestatic", FIELD(tracestatic), "0", nullptr},
    {"staticpath=/opt", FIELD(staticpath), "/opt", nullptr},
    {"staticpath=/opt staticpath", FIELD(staticpath), "", nullptr},
    {"staticskip=x -staticskip", FIELD(staticskip), "", nullptr},
    // copy rule
    {"copy=+vim", FIELD(copy_programs), "cp:mv:rename:vim", nullptr},
    {"copy=+vim", FIELD(copy), "true", nullptr},
    {"copy=*", FIELD(copy_programs), "", nullptr},
    {"copy=*", FIELD(copy_all), "true", nullptr},
    {"cp=", FIELD(copy_all), "true", nullptr},
    {"copy=* +copy", FIELD(copy_programs), "cp:mv:rename", nullptr},
    {"copy=* +copy", FIELD(copy_all), "false", nullptr},
    {"-copy=x", FIELD(copy_programs), "x", nullptr},
    {"-copy=x", FIELD(copy), "false", nullptr},
    // hardlink value table
    {"-hardlink", FIELD(hardlink), "7", nullptr},
    {"hardlink=virtual", FIELD(hardlink), "1", nullptr},
    {"hardlink=3", FIELD(hardlink), "3", nullptr},
    {"hardlink=off hardlink=copycloudall", FIELD(hardlink), "7", nullptr},
    {"hardlink=off hardlink=default", FIELD(hardlink), "7", nullptr},
    {"hardlink=all", FIELD(hardlink), "7",
     "TOVI_OPTIONS: tag 'hardlink' ignored: all - did not match possible keywords in "
     ":0=off:1=virtual:2=copyvirt:3=symcloudvirt:4=symcloudall:5=copycloudvirt:"
     "6=copycloudnocross:7=copycloudall:7=default:.\n"},
    {"hardlink=1=virtual", FIELD(hardlink), "7",
     "TOVI_OPTIONS: tag 'hardlink' ignored: 1=virtual - did not match possible keywords in "
     ":0=off:1=virtual:2=copyvirt:3=symcloudvirt:4=symcloudall:5=copycloudvirt:"
     "6=copycloudnocross:7=copycloudall:7=default: (:, >  and = are delimiters).\n"},
    // notifications
    // A configuration that cannot be read is named with the option (the value stays).
    {"notification_config=/nonexistent/n.json", FIELD(notification_config),
     "/nonexistent/n.json",
     "TOVI_OPTIONS: tag 'notification_config=/nonexistent/n.json': the notification "
     "configuration /nonexistent/n.json cannot be opened: No such file or directory; no "
     "watchers or senders are read from it\n"},
    {"notification_enable", FIELD(notification_enable), "true", nullptr},
    {"notification_enable -notification_enable", FIELD(notification_enable), "false", nullptr},
    {"notification_auto_reg", FIELD(notification_auto_reg), "true", nullptr},
    {"thumbnails", FIELD(thumbnails), "true", nullptr},
    {"notification_url=https://n.example/x//", FIELD(notification_url), "https://n.example/x",
     nullptr},
    {"notification_url=https://a notification_url=", FIELD(notification_url), "https://a", nullptr},
    {"notification_token_tag=ABCDEFGH", FIELD(notification_token_tag), "ABCDEFGH", nullptr},
    {"notification_token_tag=short", FIELD(notification_token_tag), "qbNotify",
     "TOVI_OPTIONS: tag 'notification_token_tag=short' ignored: a notification token tag has 8 "
     "characters (this one 5); it stays 'qbNotify'\n"},
    {"notification_batch_interval=5x", FIELD(notification_batch_interval), "5", nullptr},
    {"notification_batch_interval=0", FIELD(notification_batch_interval), "100", nullptr},
    {"+notification_batch_threshold=7", FIELD(notification_batch_threshold), "7", nullptr},
    {"notification_burst_interval=x9", FIELD(notification_burst_interval), "500", nullptr},
    {"notification_coarse_delay_ticks=0", FIELD(notification_coarse_delay_ticks), "0", nullptr},
    {"notification_create_protection_secs=0", FIELD(notification_create_protection_secs), "600",
     nullptr},
    {"notification_create_protection_secs=99999999999", FIELD(notification_create_protection_secs),
     "600", nullptr},
    {"notification_batch_interval", FIELD(notification_batch_interval), "100",
     "TOVI_OPTIONS: tag notification_batch_interval ignored: 'notification_batch_interval' Must "
     "be assigned\n"
     "TOVI_OPTIONS: tag 'notification_batch_interval' ignored: Token not recognised\n"},
    {"+notification_batch_interval", FIELD(notification_batch_interval), "100",
     "TOVI_OPTIONS: tag +notification_batch_interval ignored: 'notification_batch_interval' "
     "Must be assigned\n"
     "TOVI_OPTIONS: tag '+notification_batch_interval' ignored: Token not recognised after "
     "+/-\n"},
    {"-notification_batch_interval=5", FIELD(notification_batch_interval), "100",
     "TOVI_OPTIONS: tag '-notification_batch_interval=5' ignored: notification_batch_interval "
     "Must not be preceded by -\n"
     "TOVI_OPTIONS: tag '-notification_batch_interval=5' ignored: Token not recognised after "
     "+/-\n"},
    // record-store and POSIX settings
    {"clouddirtimeout=30", FIELD(clouddirtimeout), "30", nullptr},
    {"clouddirtimeout=0", FIELD(clouddirtimeout), "60", nullptr},
    {"clouddirtimeout=30 clouddirtimeout=Default", FIELD(clouddirtimeout), "30", nullptr},
    {"clouddirtimeout=30 clouddirtimeout=default", FIELD(clouddirtimeout), "60", nullptr},
    {"uid=5", FIELD(uid), "5", nullptr},
    {"gid=0", FIELD(gid), "0", nullptr},
    {"uid=x", FIELD(uid), "-1", nullptr},
    {"filemode=0644", FIELD(filemode), "420", nullptr},
    {"dirmode=755", FIELD(dirmode), "493", nullptr},
    {"filemode=0", FIELD(filemode), "-1", nullptr},
    {"symlinks", FIELD(symlinks), "true", nullptr},
    {"retry-multiplier=1e9", FIELD(retry_multiplier), "10000",
     "TOVI_OPTIONS: 'retry-multiplier=1e9' is not a number from 0 to 10000; taken as 10000\n"},
    {"retry-multiplier=2.5", FIELD(retry_multiplier), "2.5", nullptr},
    {"retry-multiplier=-3", FIELD(retry_multiplier), "0",
     "TOVI_OPTIONS: 'retry-multiplier=-3' is not a number from 0 to 10000; taken as 0\n"},
    // A typo keeps the multiplier it had: taken as 0 it turned the retries off.
    {"retry-multiplier=nan", FIELD(retry_multiplier), "1",
     "TOVI_OPTIONS: 'retry-multiplier=nan' is not a number from 0 to 10000; it stays 1\n"},
    {"retry-multiplier=abc", FIELD(retry_multiplier), "1",
     "TOVI_OPTIONS: 'retry-multiplier=abc' is not a number from 0 to 10000; it stays 1\n"},
    {"retry-multiplier=2 retry-multiplier=2x", FIELD(retry_multiplier), "2",
     "TOVI_OPTIONS: 'retry-multiplier=2x' is not a number from 0 to 10000; it stays 2\n"},
    {"retry-after-max=30", FIELD(retry_after_max), "30", nullptr},
    {"retry-after-max=-4", FIELD(retry_after_max), "0",
     "TOVI_OPTIONS: 'retry-after-max=-4' is not a number of seconds from 0 to 86400; taken as "
     "0\n"},
    {"retry-after-max=999999", FIELD(retry_after_max), "86400",
     "TOVI_OPTIONS: 'retry-after-max=999999' is not a number of seconds from 0 to 86400; taken "
     "as 86400\n"},
    {"retry-after-max=soon", FIELD(retry_after_max), "120",
     "Could not decode a number of seconds for retry-after-max from =soon\n"},
    {"attrcache=9999", FIELD(attrcache), "600000", nullptr},
    {"attrcache=-5", FIELD(attrcache), "0", nullptr},
    {"attrcache=2", FIELD(attrcache), "2000", nullptr},
    {"cachehome=/db/", FIELD(cachehome), "/db/", nullptr},
    {"-cachehome", FIELD(cachehome), "", nullptr},
    {"cachehome=/db/ cachehome", FIELD(cachehome), "/tovidb/;/dev/shm/", nullptr},
    {"lockpath=/l/ -lockpath", FIELD(lockpath), "", nullptr},
    {"cachecleansearch=7", FIELD(cachecleansearch), "7", nullptr},
    {"-cachecleansearch", FIELD(cachecleansearch), "0", nullptr},
    {"cachecleandelete=3 cachecleandelete", FIELD(cachecleandelete), "500", nullptr},
    // sizes and times
    {"kelvane_min_size=10k", FIELD(kelvane_min_size), "10240", nullptr},
    {"kelvane_min_size=10k", FIELD(set_mask), "4", nullptr},
    {"kelvane_min_size=0x10", FIELD(kelvane_min_size), "16", nullptr},
    {"kelvane_min_size=2T", FIELD(kelvane_min_size), "2199023255552", nullptr},
    {"kelvane_min_size=10x", FIELD(kelvane_min_size), "10",
     "ERROR: Could not extract a file size scaling factor (B/K/M/G/T/P/E) after the number from "
     "kelvane_min_size=10x\n"},
    {"kelvane_min_size=-1", FIELD(kelvane_min_size), "10485760",
     "ERROR: Number in 'kelvane_min_size=-1' cannot be negative\n"},
    {"kelvane_min_size=abc", FIELD(kelvane_min_size), "10485760",
     "ERROR: Could not extract a number from kelvane_min_size=abc\n"},
    {"kelvane_min_size=8E", FIELD(kelvane_min_size), "9223372036854775807",
     "ERROR: Number in 'kelvane_min_size=8E' is too large, setting to '9223372036854775807'\n"},
    {"kelvane_min_size=99999999999999999999", FIELD(kelvane_min_size), "9223372036854775807",
     "ERROR: Number in 'kelvane_min_size=99999999999999999999' is too large, setting to "
     "'9223372036854775807'\n"},
    {"async-close-size=64", FIELD(async_close_size), "67108864", nullptr},
    {"async-close-size=64K", FIELD(async_close_size), "65536", nullptr},
    {"async-close-size=3b", FIELD(async_close_size), "3", nullptr},
    {"async-close-size=2q", FIELD(async_close_size), "2097152",
     "ERROR: Could not extract a file size scaling factor (KMGT) after the number from "
     "async-close-size=2q\n"},
    {"async-close-size=q", FIELD(async_close_size), "0",
     "ERROR: Could not extract a number from async-close-size=q\n"},
    {"kelvane_min_age=2h", FIELD(kelvane_min_age), "7200", nullptr},
    {"kelvane_min_age=2h", FIELD(set_mask), "8", nullptr},
    {"kelvane_min_age=3D", FIELD(kelvane_min_age), "259200", nullptr},
    {"kelvane_min_age=90", FIELD(kelvane_min_age), "90", nullptr},
    {"kelvane_min_age=2w", FIELD(kelvane_min_age), "3600",
     "ERROR: Could not extract a time scaling factor (SMHD) after the number from "
     "kelvane_min_age=2w\n"},
    {"kelvane_min_age=w", FIELD(kelvane_min_age), "3600",
     "ERROR: Could not extract a number from kelvane_min_age=w\n"},
    {"kelvane_excl_ext=mp4", FIELD(kelvane_excl_ext), "mp4", nullptr},
    {"kelvane_excl_ext=mp4", FIELD(set_mask), "16", nullptr},
    {"total_space_override=1M", FIELD(total_space_override), "1048576", nullptr},
    {"total_space_override=1M", FIELD(free_space_override), "524288", nullptr},
    {"total_space_override=1M free_space_override=3G", FIELD(free_space_override), "3221225472",
     nullptr},
    {"total_space_override=1M free_space_override=3G", FIELD(total_space_override), "6442450944",
     nullptr},
    {"total_space_override=0", FIELD(total_space_override), "2251799813685248",
     "ERROR: cannot set total_space_override to 0\n"},
    // switches
    {"http", FIELD(mode), "0", nullptr},
    {"pipes -pipes", FIELD(pipes), "false", nullptr},
    {"s3=1", FIELD(mode), "0",
     "TOVI_OPTIONS: tag 's3=1' ignored: s3 Must not be assigned\n"
     "TOVI_OPTIONS: tag 's3=1' ignored: Token not recognised\n"},
    {"+pipes=1", FIELD(pipes), "true",
     "TOVI_OPTIONS: tag '+pipes=1' ignored: pipes Must not be assigned\n"
     "TOVI_OPTIONS: tag '+pipes=1' ignored: Token not recognised after +/-\n"},
    {"debugtest", FIELD(debugtest), "false", nullptr},  // a scratch set never enables them
    // cloud prefix and cloud-root-over
    {"cloudroot=/a\\b//", FIELD(cloud_prefix), "a/b", nullptr},
    {"cloudroot=x -cloudroot", FIELD(cloud_prefix), "tovi", nullptr},
    {"cloudroot=x", FIELD(set_mask), "256", nullptr},
    {"cloudrootover", FIELD(cloudrootover), "2", nullptr},
    {"cloudrootover -cloudrootover", FIELD(cloudrootover), "0", nullptr},
    {"cloudrootover=/mnt/b", FIELD(cloudrootover), "5", nullptr},
    {"cloudrootover=/mnt/b", FIELD(cloudrootover_path), "/mnt/b", nullptr},
    {"cloudrootover=exe", FIELD(cloudrootover), "9", nullptr},
    {"cloudrootover=links", FIELD(cloudrootover), "3", nullptr},
    {"cloudrootover=exe cloudrootover=/p", FIELD(cloudrootover), "9", nullptr},
    // program lists
    {"cloudrootoverunload=-sh", FIELD(cloudrootoverunload), "bin/tsh:bin/gdb", nullptr},
    {"cloudrootoverunload=-*sh", FIELD(cloudrootoverunload), "bin/gdb", nullptr},
    {"cloudrootoverunload=!bin/gdb:nothing", FIELD(cloudrootoverunload), "bin/sh:bin/tsh", nullptr},
    {"cloudrootoverunload=-/bin/sh", FIELD(cloudrootoverunload), "bin/sh:bin/tsh:bin/gdb", nullptr},
    {"cloudrootoverunload=&gdb", FIELD(cloudrootoverunload), "bin/gdb", nullptr},
    {"cloudrootoverunload=&*sh", FIELD(cloudrootoverunload), "bin/sh:bin/tsh", nullptr},
    {"cloudrootoverunload=&vi", FIELD(cloudrootoverunload), "", nullptr},
    {"cloudrootoverunload=+usr/bin/vi", FIELD(cloudrootoverunload),
     "bin/sh:bin/tsh:bin/gdb:usr/bin/vi", nullptr},
    {"cloudrootoverunload=|a", FIELD(cloudrootoverunload), "bin/sh:bin/tsh:bin/gdb:a", nullptr},
    {"cloudrootoverunload=x:y", FIELD(cloudrootoverunload), "x:y", nullptr},
    {"-cloudrootoverunload", FIELD(cloudrootoverunload), "", nullptr},
    {"-cloudrootoverunload cloudrootoverunload", FIELD(cloudrootoverunload),
     "bin/sh:bin/tsh:bin/gdb", nullptr},
    {"uricompat=a:b", FIELD(uricompat_programs), "a:b", nullptr},
    {"-uricompat +UriCompat=c", FIELD(uricompat), "true", nullptr},
    {"-uricompat", FIELD(uricompat), "false", nullptr},
    // urifile family
    {"urifile=strict", FIELD(urifile), "1", nullptr},
    {"urlfile=any", FIELD(urifile), "4", nullptr},
    {"urifile=0 urlpath", FIELD(urifile), "3", nullptr},
    {"-urlpath", FIELD(urifile), "0", nullptr},
    {"-urlpath", FIELD(forceuri), "false", nullptr},
    {"-urifile", FIELD(forceuri), "true", nullptr},
    {"-urifile=any", FIELD(urifile), "0", nullptr},
    // words after + or -
    {"-cloud", FIELD(urifile), "0", nullptr},
    {"-cloud", FIELD(cloud), "false", nullptr},
    {"-cloud +cloud=/data/", FIELD(cloud_prefix), "data", nullptr},
    {"-cloud +cloud=/data/", FIELD(urifile), "3", nullptr},
    {"urifile=strict -cloud", FIELD(urifile), "1", nullptr},
    {"urifile=strict +cloud=/d", FIELD(urifile), "1", nullptr},
    {"-cloud=x", FIELD(cloud), "true",
     "TOVI_OPTIONS: tag '-cloud=x' ignored: Token not recognised after +/-\n"},
    {"-clouddirtree", FIELD(clouddirtree), "false", nullptr},
    {"+urlpathappfixtovicreds", FIELD(urifile), "2", nullptr},
    {"urifile=any +urlpathappfixtovicreds", FIELD(urifile), "4", nullptr},
    {"-urlpathappfixtovicreds", FIELD(uricompat), "false", nullptr},
    {"+urlpathappfixtovicreds=x:y", FIELD(uricompat_programs), "x:y", nullptr},
    {"+urlpathappfixtovicreds=x:y", FIELD(forceuri), "true", nullptr},
    {"-urlpathappfixtovicreds=x", FIELD(forceuri), "false", nullptr},
    {"-forceuri", FIELD(forceuri), "true", nullptr},
    {"+forceuri", FIELD(forceuri), "false", nullptr},
    {"-fileprefetch", FIELD(fileprefetch), "false", nullptr},
    {"+closekeepcache", FIELD(closekeepcache), "10", nullptr},
    {"-closekeepcache", FIELD(closekeepcache), "10", nullptr},
    {"+closekeepcache=3", FIELD(closekeepcache), "3", nullptr},
    {"+closekeepcachex", FIELD(closekeepcache), "0", nullptr},
    {"-mt", FIELD(mt), "false", nullptr},
    {"+mt=4", FIELD(mt_value), "4", nullptr},
    {"+mtx", FIELD(mt), "true", nullptr},
    {"-mt=4", FIELD(mt_value), "0", nullptr},
    {"mt", FIELD(mt), "true", "TOVI_OPTIONS: tag 'mt' ignored: Token not recognised\n"},
    {"+bogus", FIELD(mode), "0",
     "TOVI_OPTIONS: tag '+bogus' ignored: Token not recognised after +/-\n"},
    {"bogus", FIELD(mode), "0", "TOVI_OPTIONS: tag 'bogus' ignored: Token not recognised\n"},
    {"xwr", FIELD(write), "false",
     "TOVI_OPTIONS: tag 'xwr' ignored: wr Must not be preceded by x\n"
     "TOVI_OPTIONS: tag 'xwr' ignored: Token not recognised\n"},
};

// Bad input is not handled alike across keywords, and the table pins down the differences. An
// unknown unit keeps the number for kelvane_min_size (10x gives 10) but leaves kelvane_min_age at
// its default (2w gives 3600). A retry-multiplier out of range is moved to the nearest limit,
// while an unreadable one keeps the value it had: after "retry-multiplier=2 retry-multiplier=2x"
// it is still 2. A clouddirtimeout of 0 gives the default of 60.
TEST(OptionKeywordsTest, EachFormSetsItsFieldAndPrintsItsDiagnostic) {
  for (const Case& c : kCases) {
    // Names the row in a failure. Rows with the same option string share this label and are told
    // apart by the expected value.
    SCOPED_TRACE(c.options);
    // A new set for each row, so that parsing starts from the defaults. Rows that expect a refused
    // value to change nothing rely on this: write=0 has to leave the default count of 16.
    OptionSet set;
    std::string err = ParseScratch(c.options, &set);
    // The program lists show the matching rules best. Starting from bin/sh:bin/tsh:bin/gdb, "-sh"
    // removes the entry whose last component is exactly sh, "-*sh" removes bin/tsh as well, "&*sh"
    // keeps just those two, and "+usr/bin/vi" appends. A list without a leading sign, as in "x:y",
    // replaces the old one.
    EXPECT_EQ(c.field(set), c.expected);
    // The whole text is compared, so a nullptr row asserts silence and a reworded message fails
    // its rows. A known keyword in a wrong form can print two lines, first the specific reason and
    // then the general one: s3=1 gives "Must not be assigned" followed by "Token not recognised".
    EXPECT_EQ(err, c.diagnostic != nullptr ? c.diagnostic : "");
  }
}

TEST(OptionKeywordsTest, WithoutVerboseNothingIsPrinted) {
  OptionSet set;
  set.set_scratch(true);
  ::testing::internal::CaptureStderr();
  // These are forms that print a diagnostic in the table, so the silence here comes from the false
  // verbose argument alone.
  set.ParseOptions("bogus +bogus s3=1 hardlink=all kelvane_min_size=10x write=0", false, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Silence must not change the outcome. The unknown word "all" leaves hardlink at its default,
  // and the size below keeps the 10 from "10x" as bytes, just as in the verbose rows.
  EXPECT_EQ(set.hardlink, kHardlinkCopyCloudAll);
  EXPECT_EQ(set.kelvane_min_size, 10);
}

TEST(OptionKeywordsTest, FileNamesCannotBeRedirectedOnceFixed) {
  OptionSet set;
  set.set_scratch(true);
  // Chooses the name while names may still be chosen. It has to run before the names are fixed,
  // because afterwards a name that differs from the current one is refused.
  set.ParseOptions("logfile=start.log", false, true);
  set.set_file_options_fixed(true);
  ::testing::internal::CaptureStderr();
  // Two words with different outcomes: the new name is refused with a message, while "-logfile"
  // names no file and still switches the log off, without a message.
  set.ParseOptions("logfile=/home/victim/.bashrc -logfile", true, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "TOVI_OPTIONS: tag 'logfile=/home/victim/.bashrc' ignored: file names are fixed at "
            "start-up\n");
  EXPECT_EQ(set.logfile_name, "start.log");
  EXPECT_FALSE(set.logfile);
  // Loading the defaults ("off=reset") does not move the log file either.
  set.ParseOptions("off=reset", false, true);
  // A reset would otherwise be a way round the rule: it loads the defaults, yet a name that has
  // been fixed has to survive it.
  EXPECT_EQ(set.logfile_name, "start.log");
  // The same name may be given again.
  set.ParseOptions("logfile=start.log", false, true);
  // Repeating the current name redirects nothing, so it is accepted, and it switches the log on
  // again after "-logfile" had turned it off.
  EXPECT_TRUE(set.logfile);
}

}  // namespace
}  // namespace tovi
