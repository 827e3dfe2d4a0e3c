# Loaded after CMake's Windows-GNU platform rules, which would look for a
# DLL's import library (.dll.a) before the static archive (.a).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
