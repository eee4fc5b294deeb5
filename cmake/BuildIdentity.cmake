# Run at every build (cmake -DOUT=file -P BuildIdentity.cmake): records the
# settings from the environment that reach the image's bytes. The file
# changes, and the payload and the image are made again, only when one of
# them does.
file(CONFIGURE OUTPUT ${OUT} CONTENT
  "SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH}\nOVRIN_BUILD_USER=$ENV{OVRIN_BUILD_USER}\nOVRIN_BUILD_HOST=$ENV{OVRIN_BUILD_HOST}\n")
