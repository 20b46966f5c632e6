// The source of the precompiled-header hosts (cmake/Tovrel.cmake); it has nothing of its own.
