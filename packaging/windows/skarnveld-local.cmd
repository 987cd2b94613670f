@echo off
rem Starts skarnveld for a game in a browser on this computer:
rem -listen 127.0.0.1 lets no other computer use the bridge.
rem
rem Add the game's server at the end of the skarnveld.exe line below, after
rem -allow, so that web pages can reach that server through the bridge and
rem nothing else:
rem   "%~dp0skarnveld.exe" -listen 127.0.0.1 -allow gamehost
rem with the server's name or address as the game page names it; several
rem servers with commas and no spaces: -allow gamehost,10.0.0.5
rem
rem Enter 127.0.0.1 and the port that the first line shows after "relay on :"
rem in the game page (127.0.0.1:11496 unless that port was busy).
rem Close this window, or press Ctrl+C in it, to stop the bridge.
"%~dp0skarnveld.exe" -listen 127.0.0.1 %*
rem A start that failed leaves its message on the screen.
if errorlevel 1 pause
