@ECHO OFF
REM Nightly backup of the work directories.
IF "%1"=="" GOTO USAGE
SET DEST=%1
IF NOT EXIST %DEST%\NUL MD %DEST%
ECHO Backing up to %DEST% ...
FOR %%D IN (C:\WORK C:\DOCS C:\MAIL) DO IF EXIST %%D\NUL COPY %%D\*.* %DEST% > NUL
IF ERRORLEVEL 1 GOTO FAILED
ECHO Backup complete.
GOTO END
:USAGE
ECHO Usage: BACKUP destination
ECHO Example: BACKUP A:
GOTO END
:FAILED
ECHO Backup failed, errorlevel %ERRORLEVEL%.
PAUSE
:END
SET DEST=
