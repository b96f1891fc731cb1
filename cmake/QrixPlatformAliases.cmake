# QrixPkgUtils::qxccore and QrixPkgUtils::qrixutils: the platform libraries under this package's
# names, as consumers of QrixPkgUtils name them. Used by the build and by the installed package.
foreach(lib qxccore qrixutils)
  if(NOT TARGET QrixPkgUtils::${lib})
    # An alias names a real target: the platform's own when built here, the imported one otherwise.
    get_target_property(real QrixPlatform::${lib} ALIASED_TARGET)
    if(NOT real)
      set(real QrixPlatform::${lib})
    endif()
    add_library(QrixPkgUtils::${lib} ALIAS ${real})
  endif()
endforeach()
