# The installed layout (the Debian package in debian/ installs exactly this, with prefix /usr):
# the desktop app in bin; the agent in the app's resource folder, "lib/Tovrel Provider/binaries",
# which the app finds relative to its own executable; the root installer at the fixed path the
# app runs through pkexec; and the desktop integration named after the app's identifier.
# Destinations are relative to the prefix and never multiarch: the programs name these folders.

# The desktop app's identifier, as desktop/src/shell/app_context.h sets it (scripts/check-package
# compares the two).
set(TOVREL_APP_IDENTIFIER example.tovrel.provider)
set(tovrel_data ${CMAKE_SOURCE_DIR}/desktop/data)

install(TARGETS tovrel-provider RUNTIME DESTINATION bin)
install(TARGETS tovrel-agent RUNTIME DESTINATION "lib/Tovrel Provider/binaries")
install(PROGRAMS $<TARGET_FILE:tovrel-install-update> DESTINATION lib/tovrel-provider RENAME install-update)

install(FILES ${tovrel_data}/${TOVREL_APP_IDENTIFIER}.desktop DESTINATION share/applications)
install(FILES ${tovrel_data}/${TOVREL_APP_IDENTIFIER}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${tovrel_data}/${TOVREL_APP_IDENTIFIER}.policy DESTINATION share/polkit-1/actions)
install(FILES ${tovrel_data}/tovrel-provider.1 DESTINATION share/man/man1)
# The AppStream screenshots (the metainfo names their published copies): the display test's
# desktop-ui-light.png and desktop-ui-dark.png, made small with
#   convert IN -strip -define png:compression-level=9 -define png:compression-filter=5 OUT
install(FILES ${tovrel_data}/screenshots/light.png ${tovrel_data}/screenshots/dark.png
        DESTINATION share/tovrel-provider/screenshots)

# The app's icon: the symbol's SVG as the scalable one, and PNGs drawn from it at build time.
set(tovrel_symbol ${CMAKE_SOURCE_DIR}/desktop/ui/assets/tovrel-symbol.svg)
install(FILES ${tovrel_symbol} DESTINATION share/icons/hicolor/scalable/apps RENAME ${TOVREL_APP_IDENTIFIER}.svg)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(tovrel_icons)
foreach(size 16 22 24 32 48 64 128 256 512)
  set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${TOVREL_APP_IDENTIFIER}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${tovrel_symbol}
    DEPENDS ${tovrel_symbol} VERBATIM)
  list(APPEND tovrel_icons ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(tovrel-icons ALL DEPENDS ${tovrel_icons})
