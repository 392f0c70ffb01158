# Assembles the extension for each browser from the one source tree: OUT/chromium/ and OUT/firefox/
# (unpacked, to load by hand) and OUT/brennoway-chromium.zip and OUT/brennoway-firefox.xpi.
# Their manifests differ only where the browsers do: Chromium takes the key (the fixed id) and a
# service worker, Firefox its gecko id and a background script.
#   cmake -DSOURCE=browser -DOUT=build/browser -DICON=resources/icons/brennoway.svg -DVERSION=1.0
#         -DRSVG_CONVERT=/usr/bin/rsvg-convert -P browser/build.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE OUT ICON VERSION RSVG_CONVERT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "build.cmake needs -D${var}=")
    endif()
endforeach()

set(FILES background.js i18n.js popup.html popup.js options.html options.js pattern.html pattern.js style.css
    _locales/en/messages.json _locales/zh_CN/messages.json)
file(READ ${SOURCE}/manifest.json manifest)
string(JSON manifest SET "${manifest}" version "\"${VERSION}\"")

foreach(flavour chromium firefox)
    set(dir ${OUT}/${flavour})
    file(REMOVE_RECURSE ${dir})
    foreach(f ${FILES})
        get_filename_component(sub ${f} DIRECTORY)
        file(COPY ${SOURCE}/${f} DESTINATION ${dir}/${sub})
    endforeach()
    file(MAKE_DIRECTORY ${dir}/icons)
    foreach(size 48 128)
        execute_process(COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${dir}/icons/brennoway-${size}.png ${ICON}
            COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    if(flavour STREQUAL "chromium")
        string(JSON m REMOVE "${manifest}" browser_specific_settings)
        set(archive ${OUT}/brennoway-chromium.zip)
    else()
        string(JSON m REMOVE "${manifest}" key)
        string(JSON m SET "${m}" background "{\"scripts\":[\"background.js\"]}")
        set(archive ${OUT}/brennoway-firefox.xpi)
    endif()
    file(WRITE ${dir}/manifest.json "${m}\n")
    # Fixed times and order, so that the same sources give the same archive.
    set(members manifest.json icons/brennoway-48.png icons/brennoway-128.png ${FILES})
    list(SORT members)
    file(REMOVE ${archive})
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${archive} --format=zip "--mtime=2000-01-01 00:00:00 UTC" -- ${members}
        WORKING_DIRECTORY ${dir} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
