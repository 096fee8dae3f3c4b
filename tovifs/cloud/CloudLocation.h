// Cloud locations: parsing "scheme://bucket/key" texts into CLOUDURI records, the names under
// which client managers keep one client per bucket, and the sentinel bucket names that stand
// for "no bucket". CLOUDURI's `leading` field holds the Azure storage account, its `scheme`
// field the provider's short name ("s3", "gs", "az"), also for the alternative schemes.
//
// Every function here reads only its arguments and constants: thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "tovifs/foundation/CLOUDURI.h"

namespace tovi {

// "__DEFAULT&^$£$_" (16 bytes in UTF-8): the bucket of a location that names none.
extern const std::string DefaultBucketName;
// "alt_" + DefaultBucketName: the same for the alternative credential set.
extern const std::string AltDefaultBucketName;

// Field `number` of text split at `separator`: 0 the text before the first separator (empty
// when there is none); n >= 1 the text after the n-th separator up to the next one, or to the
// end with `keep_rest` or when no further separator follows (empty when fewer than n); -1 the
// text after the last separator when there are at least three, else empty.
std::string ExtractField(std::string text, char separator, int number, bool keep_rest);

// The Google (base) parser: bucket = piece 2, prefix = the key up to its last '/' ("/" when the
// key holds none), name = the last piece (only with three or more '/'), scheme = provider.
CLOUDURI ParseBaseUri(const std::string& uri, const std::string& provider);
// The S3 parser: as the base one, but an access-point ARN that opens the text after "://"
// ("arn:<partition>:s3:<region>:<account>:accesspoint/<name>") is the bucket, '/' included.
CLOUDURI ParseS3Uri(const std::string& uri);
// The Azure parser: account = piece 2, container = piece 3 (a container of "." means the
// account itself: no container); the prefix is relative to the container.
CLOUDURI ParseAzureUri(const std::string& uri);

// True when `uri` begins with the alternative scheme "alt" + provider + "://".
bool IsAltUriFor(const std::string& uri, std::string_view provider);
// The key of a bucket's client: the bucket (DefaultBucketName when empty), "alt_" in front for
// the alternative set, and for Azure (`with_account`) "account_" in front when both the
// account and the container are given.
std::string MakeClientName(const CLOUDURI& location, bool alt, bool with_account);

// True for a whole S3 access-point ARN "arn:<partition>:s3:<region>:<account>:accesspoint/<n>"
// or its ':' form (partition "aws" or "aws-*", no further ':' or '/').
bool IsS3AccessPointArn(std::string_view bucket);

// The location of the parent directory: a trailing '/' of prefix+name dropped and the text cut
// after the previous '/'. A location at the top of its bucket gives the bucket root.
CLOUDURI CloudUriParent(const CLOUDURI& location);
// The object key of a location: name alone when prefix is "/", else prefix + name.
std::string CloudUriKey(const CLOUDURI& location);

// The object beside `location` that keeps rewrites of it in the bucket: its name followed by
// the hidden marker ("." U+FBF80, which listings skip as they skip attribute objects) and
// `suffix`, in the same directory.
CLOUDURI DeltaObjectOf(const CLOUDURI& location, const std::string& suffix);

// Whether `name` may be used as one file name of a credential-store path: not empty, no '/',
// no '\\', no NUL, not "." or "..", at most 1024 bytes.
bool IsSafeStoreName(std::string_view name);

}  // namespace tovi
