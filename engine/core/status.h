// The engine status: how every engine operation reports its outcome.
//
// An operation starts from a reset status (IsamSuccess true, IsamError 0); the
// first failure sets IsamSuccess false and IsamError to one of the codes
// below, and the operation stops there. LastDosError and LastDosFunction keep
// the first DOS failure since the last reset. There are no exceptions.
//
// Every engine code is named here and nowhere else is a number written.
#ifndef TSFX_ENGINE_CORE_STATUS_H_
#define TSFX_ENGINE_CORE_STATUS_H_

#include <cstdint>

#include "engine/core/engine_status.h"

namespace tsfx::engine {

// 9500 + n: text I/O error n of the duplicate-key log.
inline constexpr int16_t kErrLogBase = 9500;
// DOS failures with a meaning of their own.
inline constexpr int16_t kErrPathNotFound = 9900;      // DOS 3; on rename also 17
inline constexpr int16_t kErrTooManyOpenFiles = 9901;  // DOS 4
inline constexpr int16_t kErrFileNotFound = 9903;      // DOS 2
inline constexpr int16_t kErrInvalidHandle = 9904;     // DOS 6
inline constexpr int16_t kErrInvalidAccess = 9908;     // DOS 12
// The engine's own conditions.
inline constexpr int16_t kErrTooFewPageBuffers = 10000;
inline constexpr int16_t kErrInsertRecordRolledBack = 10001;
inline constexpr int16_t kErrRemoveRecordRolledBack = 10002;
inline constexpr int16_t kErrInsertKeyRolledBack = 10003;
inline constexpr int16_t kErrRemoveKeyRolledBack = 10004;
inline constexpr int16_t kErrCannotOpenDatabase = 10010;  // index file, or modified flag set
inline constexpr int16_t kErrRecordTooShort = 10020;
inline constexpr int16_t kErrNoMemoryForSections = 10030;
inline constexpr int16_t kErrTooManyKeys = 10050;
inline constexpr int16_t kErrBadKeyLength = 10055;
inline constexpr int16_t kErrBadKeyCount = 10060;
inline constexpr int16_t kErrShortRead = 10070;   // fewer bytes read than asked
inline constexpr int16_t kErrShortWrite = 10075;  // fewer bytes written: disk full
inline constexpr int16_t kErrNotRegistered = 10080;
inline constexpr int16_t kErrNoMemoryForHandle = 10090;
inline constexpr int16_t kErrNoMemoryForRegistry = 10100;
inline constexpr int16_t kErrDriveNotReady = 10110;
inline constexpr int16_t kErrBadPageSize = 10120;
inline constexpr int16_t kErrBadSectionHeader = 10121;
inline constexpr int16_t kErrKeyTooLong = 10125;
inline constexpr int16_t kErrBadRecordNumber = 10135;
inline constexpr int16_t kErrDosFailure = 10140;
inline constexpr int16_t kErrCannotDuplicateHandle = 10150;
inline constexpr int16_t kErrJournalClose = 10160;
inline constexpr int16_t kErrBadKeyNumber = 10164;
inline constexpr int16_t kErrFreeChainDamaged = 10170;
inline constexpr int16_t kErrJournalReplay = 10180;
inline constexpr int16_t kErrKeyNotFound = 10220;
inline constexpr int16_t kErrDuplicateKey = 10230;
inline constexpr int16_t kErrReadOnlyDosFailure = 10397;
inline constexpr int16_t kErrCannotRename = 10399;
inline constexpr int16_t kErrNothingToRebuild = 10410;
inline constexpr int16_t kErrNoMemoryForRecord = 10411;
inline constexpr int16_t kErrRecordTooLong = 10412;
inline constexpr int16_t kErrNoMemoryForCopy = 10420;
inline constexpr int16_t kErrRollbackReadOnly = 10430;
inline constexpr int16_t kErrUnfinishedJournal = 10440;
inline constexpr int16_t kErrBadDatabaseHandle = 10445;
inline constexpr int16_t kErrEngineBusy = 10446;
inline constexpr int16_t kErrEngineStarted = 10450;
inline constexpr int16_t kErrEngineNotStarted = 10455;
inline constexpr int16_t kErrStoppedByHook = 10460;
inline constexpr int16_t kErrSavedCopyExists = 10465;
// A file name that would not fit in a DOS path (64 characters) once its
// extension is added, or a database name beyond 192 characters: refused,
// never cut into the name of another file.
inline constexpr int16_t kErrNameTooLong = 10470;
// The saved copy changed while the rebuild copied it (another program wrote
// to it): it is kept, with everything it holds.
inline constexpr int16_t kErrSavedCopyChanged = 10475;
// A key cursor found no pair further in the direction asked (also: an
// empty section, nothing at or after the key sought).
inline constexpr int16_t kErrNoMoreKeys = 10480;
// A file name that two or more entries of its directory match whatever their
// case (SAMPLE.DAT beside sample.dat): which one is meant cannot be told, and
// neither is touched.
inline constexpr int16_t kErrAmbiguousName = 10481;
// A data file (or saved copy) longer than the engine can address, 2^31 - 1
// bytes: refused before anything is moved.
inline constexpr int16_t kErrFileTooLarge = 10482;
// Another program has the file open, whether or not it locked it (the host
// would not grant this program the file's lease): refused before anything
// is moved.
inline constexpr int16_t kErrFileInUse = 10483;
// Another program opened the saved copy while the rebuild read it: it may
// write to it still, so the saved copy is kept, with everything it holds.
inline constexpr int16_t kErrSavedCopyOpened = 10484;
// A saved copy to resume from, with no data file beside it, that is no file
// this program can read (a directory, a device, no permission): refused
// before anything is changed.
inline constexpr int16_t kErrSavedCopyUnusable = 10485;
// The host had no memory for a file operation (DOS error 8: an address-space
// limit, say). Before anything is moved the rebuild stops with nothing
// changed; later, as after any other failure of its passes.
inline constexpr int16_t kErrNoHostMemory = 10486;
// The records a rebuild drops that may be data (suspect ones, a partial last
// record, with --keep-deleted the deleted ones too) could not be written in
// full to the file of kept records (NAME.DRP), or not committed: the saved
// copy is kept, and with it every record.
inline constexpr int16_t kErrKeptRecordsNotWritten = 10490;
// A file stands under the name of the file of kept records that is no such
// file, or one of another record length: it is left as it is (its records
// are never overwritten), and so is the saved copy.
inline constexpr int16_t kErrKeptFileForeign = 10491;
// A key section's stored key count at the end of its 32-bit range: no index
// file can hold that many keys, so the header is damaged. The count is never
// carried past its limit; nothing is changed.
inline constexpr int16_t kErrKeyCountAtLimit = 10495;
// A page of a key section's tree that cannot be part of a tree (a page
// number outside the section, no items or more than 62, a key longer than
// the section's, a path deeper than any tree): refused, never followed.
inline constexpr int16_t kErrDamagedIndexPage = 10496;

// The run time's I/O result for "drive not ready" (150 + critical code 2).
inline constexpr uint16_t kIoDriveNotReady = 152;

// IsamSuccess true, IsamError 0, both flags cleared, LastDosError and
// LastDosFunction 0.
void ResetStatus();

// Sets IsamSuccess false and IsamError to code; always returns false so that
// a helper can `return Fail(code);`.
bool Fail(int16_t code);

// Keeps the status of a first failure across clean-up calls that may fail
// themselves: taken when constructed, put back by Restore.
class StatusKeeper {
 public:
  StatusKeeper()
      : success_(IsamSuccess),
        error_(IsamError),
        dos_error_(LastDosError),
        dos_function_(LastDosFunction) {}
  void Restore() const {
    IsamSuccess = success_;
    IsamError = error_;
    LastDosError = dos_error_;
    LastDosFunction = dos_function_;
  }

 private:
  bool success_;
  int16_t error_;
  uint16_t dos_error_;
  uint16_t dos_function_;
};

// Called by the file layer right after each DOS call. Turns a pending
// critical error ("drive not ready", from the hook or the run time's pending
// I/O result kIoDriveNotReady) into kErrDriveNotReady and a general failure
// into kErrDosFailure; true when it reported one.
bool CheckCriticalError();

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_CORE_STATUS_H_
