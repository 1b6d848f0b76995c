// QVDAVBackupTarget is the destination kind "dav": a folder on a WebDAV server over plain HTTP. It makes
// the group's and the version's collections with MKCOL, uploads each file with a streamed PUT, lists a
// group's versions with PROPFIND (Depth 1) and removes versions with DELETE, all over one kept-alive
// connection of its own.
//
// Its base URL, built once, carries the user name and password as the destination has always written
// them ("http://user:pass@server:port/path"): messages show it so. Requests never depend on reading the
// credentials back out of it; they travel apart, and the log shows the password as "***".
//
// Threads: made on the main thread, then used by one run thread; cancel() comes from the main thread and
// is seen between the turns of an upload and between the entries of a folder item. An upload turns the
// session on the run's thread, where its callbacks arrive:
//
//   uploadFile: isComplete = false ──> [turn]* ──> didReceiveResponse* ──> didFinishLoading ──> isComplete
//                                         │                               didFailWithError ─┘
//                                         └── isCancelled: cancel the connection, leave the loop
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/QVURLSession.h"
#include "targets/QVBackupTarget.h"

class QVDAVBackupTarget : public QVBackupTarget, private QVURLConnectionDelegate {
 public:
  explicit QVDAVBackupTarget(const QVTarget& options);
  ~QVDAVBackupTarget() override;

  // True while no MKCOL has failed in transport.
  bool isAvailable() override;
  // The names of the sub-collections of the group's collection, in the order of the reply; nullopt when
  // the request failed, the reply is not XML, or there are none.
  std::optional<std::vector<std::string>> entriesInDirectoryForItem(const QVGroup& group) override;
  // DELETE of the version's collection; true when the request met no transport error.
  bool removeEntry(const std::string& entry, const QVGroup& forItem) override;
  bool renameEntry(const std::string& entry, const std::string& toName, const QVGroup& forItem) override;
  // DELETE of the group's collection; logs a warning when the request fails.
  void removeRootEntryForGroup(const QVGroup& group) override;
  bool backupItem(const std::string& path, const QVGroup& ofGroup, const std::string& withName,
                  const std::string& toEntry, QVError* error) override;

  // The status rule: 2xx passes, and 405 too where duplicates are allowed (an existing collection). A
  // failure sets errorString.
  bool validateResponseStatusCode(std::int64_t statusCode, bool allowDuplicatesDirectory);
  // One DELETE; true when it met no transport error, whatever the status.
  bool removeItemWithURL(const std::string& url);
  // One MKCOL of url (a "/" is added); a transport failure makes the destination unavailable.
  bool makeDirectory(const std::string& url, bool allowDuplicates);
  // One streamed PUT of the file at path to destination; only a 2xx answer passes.
  bool uploadFile(const std::string& path, const std::string& destination);

  // Reading a version back: PROPFIND (Depth 1) level by level, and a streamed GET.
  std::optional<std::vector<QVVersionEntry>> contentsOfVersion(const QVGroup& group, const std::string& version,
                                                               const std::string& relativePath,
                                                               QVError* error) override;
  bool readFileOfVersion(const QVGroup& group, const std::string& version, const std::string& relativePath,
                         const QVDataSink& sink, QVError* error) override;

  // The group's collections read by namespace, whatever prefix the server writes.
  std::optional<std::vector<std::string>> entriesForReading(const QVGroup& group) override;

  // What the destination folder's listing tells about the server that options name, asked for the way a
  // run's listing asks (PROPFIND, Depth 1, with the record's own user name and password): readable;
  // unreadable, when the server answers with a multistatus whose DAV elements carry another prefix than
  // "D:" (such a server's versions are never listed, so never pruned, and a failed run would remove the
  // group's folder); unreachable, when no answer came.
  enum class QVListingCheck { readable, unreadable, unreachable };
  static QVListingCheck checkListing(const QVTarget& options);
  // The folder's address without credentials: "http://server:port/path/".
  static std::string folderURL(const QVTarget& options);

  // The names of the collections in a PROPFIND reply, as the listing reads them.
  static std::optional<std::vector<std::string>> collectionNamesInReply(const std::string& reply);
  // Every member that a PROPFIND reply describes, the requested collection itself left out.
  static std::optional<std::vector<QVVersionEntry>> entriesInReply(const std::string& reply);

  const std::string& urlString() const { return m_urlString; }
  std::string errorString() const;
  void setErrorString(const std::string& errorString);

 private:
  void connectionDidReceiveResponse(std::int64_t statusCode) override;
  void connectionDidFailWithError(const QVURLError& error) override;
  void connectionDidFinishLoading() override;
  void connectionDidSendBodyData(std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                 std::int64_t totalBytesExpectedToWrite) override;

  // The group's collection, "B/T/".
  std::string groupURL(const QVGroup& group) const;
  // A path inside a version, "B/T/E/relative".
  std::string versionURL(const QVGroup& group, const std::string& version, const std::string& relativePath) const;
  // The URL that a request goes to: url without the credentials that the base URL carries.
  std::string requestURL(const std::string& url) const;

  std::string m_urlString;         // the base URL, credentials included as they are written
  std::string m_requestURLString;  // the same without them
  std::int64_t m_responseStatusCode = 0;
  std::uint64_t m_totalSize = 0;
  std::uint64_t m_progressSize = 0;
  mutable std::mutex m_errorStringMutex;
  std::string m_errorString;  // guarded by m_errorStringMutex
  std::int64_t m_errorCode = 0;
  bool m_lastUploadHadStream = false;  // whether the last uploadFile could open its file
  std::unique_ptr<QVURLSession> m_session;
};
