// Credential file examination: tells the provider from the file's lines and builds its client.
#include <fstream>

#include "cloudapi/http/HttpClient.h"
#include "tovimgr/cloud/AzureCloud.h"
#include "tovimgr/cloud/Cloud.h"
#include "tovimgr/cloud/GsCloud.h"
#include "tovimgr/cloud/S3Cloud.h"
#include "tovimgr/store/FileHelpers.h"
#include "tovimgr/store/Text.h"

namespace tovi::mgr {

namespace {

std::string Value(const std::string& line, bool one_field) {
  std::string v = Trim(line.substr(line.find('=') + 1));
  if (!v.empty() && (v.front() == '"' || v.front() == '\''))
    v.erase(0, 1);
  if (!v.empty() && (v.back() == '"' || v.back() == '\''))
    v.pop_back();
  if (one_field) {
    const auto eq = v.find('=', 0);
    if (eq != std::string::npos)
      v = v.substr(0, eq + 1);
  }
  return v;
}

bool StartsWithAny(const std::string& text, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes)
    if (text.rfind(p, 0) == 0)
      return true;
  return false;
}

// A Google service-account key file: its project and a client for it.
Status ExamineGsCredfile(const std::string& path, std::unique_ptr<Cloud>* client) {
  const std::string pid = GsProjectId(path);
  if (pid.empty())
    return Status::Fail("File " + Quote(path) + " is invalid.");
  std::string error;
  *client = NewGsCloud(pid, path, &error);
  if (!*client)
    return Status::Fail("failed to initialize google client");
  return Status::Ok();
}

}  // namespace

Status ExamineCredfile(const std::string& path, std::unique_ptr<Cloud>* client) {
  std::string base = BaseName(path);
  const auto dot = base.find_last_of('.');
  if (dot != std::string::npos)
    base = base.substr(0, dot);
  if (base == "_public_")
    return Status::Fail(
        "this filename is not allowed, please use an alternative name for the credential file");
  std::ifstream in(path);
  if (!in)
    return Status::Fail("Cannot open file " + Quote(path) + ".");
  S3Settings s3;
  std::string account, account_key;
  bool first = true;
  std::string raw;
  while (std::getline(in, raw)) {
    if (raw.size() > 64 * 1024)
      return Status::Fail("Cannot read file " + Quote(path) + ".");
    const std::string line = Trim(raw);
    if (line.empty())
      continue;
    if (first && line[0] == '{')
      return ExamineGsCredfile(path, client);
    first = false;
    const std::string lower = Lower(line);
    if (line.find('=') == std::string::npos) {
      if (lower == "pathstyle" || lower == "path-style")
        s3.path_style = true;
      else if (lower == "no-verify-ssl" || lower == "skip-ssl" || lower == "skipssl")
        s3.skip_verify = true;
      else if (lower == "disable-ssl" || lower == "no-ssl" || lower == "nossl")
        s3.plain_http = true;
      continue;
    }
    if (StartsWithAny(lower, {"aws_access_key_id", "awsaccesskeyid"}))
      s3.key = Value(line, false);
    else if (StartsWithAny(lower, {"aws_secret_access_key", "awssecretaccesskey", "awssecretkey"}))
      s3.secret = Value(line, false);
    else if (StartsWithAny(lower, {"aws_endpoint", "endpoint", "awsendpoint"}))
      s3.endpoint = Value(line, false);
    else if (StartsWithAny(lower, {"region", "aws_region", "awsregion"}))
      s3.region = Value(line, true);
    else if (StartsWithAny(lower, {"azure_storage_account"}) &&
             !StartsWithAny(lower, {"azure_storage_access_key"}))
      account = Value(line, true);
    else if (StartsWithAny(lower, {"azure_storage_access_key"}))
      account_key = Value(line, false);
    else if (StartsWithAny(lower, {"host"}))
      s3.host = Value(line, false);
  }
  if (in.bad())
    return Status::Fail("Cannot read file " + Quote(path) + ".");
  if (!s3.key.empty() && !s3.secret.empty()) {
    if (s3.region.empty())
      s3.region = "us-east-2";
    if (!s3.endpoint.empty() && s3.host.empty()) {
      // A short, bounded probe: the server's name tells tovifs which service it talks to.
      http::HttpClientConfig config;
      config.connect_timeout_ms = 5000;
      config.stall_timeout_ms = 10000;
      config.pool_wait_timeout_ms = 10000;
      config.verify_tls = !s3.skip_verify;
      http::HttpClient http(config);
      http::HttpRequest head;
      head.method = "HEAD";
      head.url = s3.endpoint.find("://") == std::string::npos
                     ? (s3.plain_http ? "http://" : "https://") + s3.endpoint
                     : s3.endpoint;
      const auto response = http.Perform(head);
      if (!response.Answered()) {
        *client = NewS3Cloud(s3);
        return Status::Fail("Failed to find server at endpoint: " + s3.endpoint);
      }
      const auto it = response.headers.find("server");
      if (it != response.headers.end())
        s3.host = it->second.substr(0, it->second.find('/'));
    }
    *client = NewS3Cloud(s3);
    return Status::Ok();
  }
  if (!account.empty() && !account_key.empty()) {
    AzureSettings az;
    az.account = account;
    az.key = account_key;
    az.endpoint = s3.endpoint;
    az.plain_http = s3.plain_http;
    az.skip_verify = s3.skip_verify;
    std::string error;
    *client = NewAzureCloud(az, &error);
    if (!*client)
      return Status::Fail("Cannot process credentials in " + Quote(path) + ": " + error + ".");
    return Status::Ok();
  }
  return Status::Fail("Cannot process credentials in " + Quote(path) + ".");
}

std::unique_ptr<Cloud> NewAnonymousCloud(const std::string& provider, const std::string& account) {
  if (provider == "az") {
    AzureSettings az;
    az.account = account;
    std::string error;
    return NewAzureCloud(az, &error);
  }
  if (provider == "gs")
    return NewAnonymousGsCloud();
  if (provider != "s3")
    return nullptr;
  S3Settings s3;
  s3.anonymous = true;
  return NewS3Cloud(s3);
}

}  // namespace tovi::mgr
