// The interface table handed to the layer.
#include "tovifs/winfsp/FrontEnd.h"

namespace tovi::frontend {
namespace {

// Builds the table of callbacks through which the file system layer calls this front end, and
// shares one copy of it. The table starts zeroed, so a slot that is not assigned here stays null;
// a new callback takes effect only once it is entered. FrontEndInterface builds the table on its
// first call and then returns the same object.
FSP_FILE_SYSTEM_INTERFACE MakeInterface() {
  FSP_FILE_SYSTEM_INTERFACE table{};
  table.GetVolumeInfo = GetVolumeInfo;
  table.SetVolumeLabel = SetVolumeLabel_;
  table.GetSecurityByName = GetSecurityByName;
  table.Open = Open;
  table.Overwrite = Overwrite;
  table.Cleanup = Cleanup;
  table.Close = Close;
  table.Read = Read;
  table.Write = Write;
  table.Flush = Flush;
  table.GetFileInfo = GetFileInfo;
  table.SetBasicInfo = SetBasicInfo;
  table.SetFileSize = SetFileSize;
  table.Control = Control;
  table.Rename = Rename;
  table.GetSecurity = GetSecurity;
  table.SetSecurity = SetSecurity;
  table.ReadDirectory = ReadDirectory;
  // Symbolic links travel as reparse points.
  table.GetReparsePoint = GetReparsePoint;
  table.SetReparsePoint = SetReparsePoint;
  table.DeleteReparsePoint = DeleteReparsePoint;
  table.SetDelete = SetDelete;
  table.CreateEx = CreateEx;
  table.GetEa = GetEa;
  table.SetEa = SetEa;
  table.MonitorAdded = MonitorAdded;
  table.MonitorRemoved = MonitorRemoved;
  table.SetLink = SetLink;
  table.CloseDescriptor = CloseDescriptor;
  return table;
}

}  // namespace

// The static initialisation is thread-safe, and the table is never freed, so references to it stay
// valid until the process ends.
const FSP_FILE_SYSTEM_INTERFACE& FrontEndInterface() {
  static const FSP_FILE_SYSTEM_INTERFACE* table = new FSP_FILE_SYSTEM_INTERFACE(MakeInterface());
  return *table;
}

}  // namespace tovi::frontend
