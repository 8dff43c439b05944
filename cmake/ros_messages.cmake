# qor_ros_message_package(<package>
#     TARGET <library> MSGS <file.msg>... [ACTIONS <file.action>...]
#     [DEPENDS <package>...] PACKAGE_XML <file>)
#
# Generates one ROS message package into the devel space of the build tree:
#   devel/include/<package>/*.h                       C++ (gencpp)
#   devel/lib/python3/dist-packages/<package>/msg/*   Python (genpy)
#   devel/share/<package>/{package.xml,msg/*.msg}     for rosmsg / rospack
# MSGS and ACTIONS are relative to the calling folder. Each .action file is
# expanded by actionlib_msgs' genaction into its seven messages (Action,
# ActionGoal, ActionResult, ActionFeedback, Goal, Result, Feedback), which land in
# devel/share/<package>/msg beside the copied .msg files; the .action file itself
# is copied to devel/share/<package>/action. DEPENDS names the message packages
# the definitions refer to; they are looked up under /usr/share (Debian) and
# CMAKE_PREFIX_PATH. The generators are Python programs of Debian's
# /usr/bin/python3; no catkin workspace is involved.
#
# Defines <TARGET>: an INTERFACE library with the generated headers, built before
# the sources of anything that links it, and <TARGET>_gen, the generation itself.
# The package is added to the global property QOR_GENERATED_MSG_PACKAGES, which the
# install rules read.
set(QOR_ROS_PYTHON /usr/bin/python3)
set(QOR_GENCPP_SCRIPT /usr/lib/gencpp/gen_cpp.py)
set(QOR_GENCPP_TEMPLATES /usr/share/gencpp)
set(QOR_GENPY_SCRIPT /usr/lib/genpy/genmsg_py.py)

function(qor_ros_message_package pkg)
  cmake_parse_arguments(Q "" "TARGET;PACKAGE_XML" "MSGS;ACTIONS;DEPENDS" ${ARGN})
  foreach(tool ${QOR_GENCPP_SCRIPT} ${QOR_GENPY_SCRIPT} ${QOR_GENCPP_TEMPLATES}/msg.h.template)
    if(NOT EXISTS ${tool})
      message(FATAL_ERROR "ROS message generator not found: ${tool} (Debian packages python3-gencpp, python3-genpy)")
    endif()
  endforeach()

  set(include_out ${QOR_DEVEL_DIR}/include/${pkg})
  set(python_pkg ${QOR_DEVEL_DIR}/lib/python3/dist-packages/${pkg})
  set(share_out ${QOR_DEVEL_DIR}/share/${pkg})
  file(MAKE_DIRECTORY ${include_out} ${python_pkg}/msg ${share_out}/msg)

  # Each message is listed with the file it is generated from: a .msg of the calling
  # folder, or one expanded from an action.
  set(msg_names)
  set(msg_sources)
  set(msg_dirs)
  foreach(m ${Q_MSGS})
    get_filename_component(name ${m} NAME_WE)
    get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR}/${m} DIRECTORY)
    list(APPEND msg_names ${name})
    list(APPEND msg_sources ${CMAKE_CURRENT_SOURCE_DIR}/${m})
    list(APPEND msg_dirs ${dir})
    configure_file(${m} ${share_out}/msg/${name}.msg COPYONLY)
  endforeach()

  if(Q_ACTIONS)
    find_program(QOR_GENACTION genaction.py
      PATHS /usr/lib/actionlib_msgs /opt/ros/noetic/lib/actionlib_msgs NO_DEFAULT_PATH)
    if(NOT QOR_GENACTION)
      message(FATAL_ERROR "${pkg}: actionlib_msgs' genaction.py not found (Debian package ros-actionlib-msgs)")
    endif()
    file(MAKE_DIRECTORY ${share_out}/action)
    list(APPEND msg_dirs ${share_out}/msg)
  endif()
  foreach(a ${Q_ACTIONS})
    get_filename_component(name ${a} NAME_WE)
    set(expanded)
    foreach(part Action ActionGoal ActionResult ActionFeedback Goal Result Feedback)
      list(APPEND expanded ${share_out}/msg/${name}${part}.msg)
      list(APPEND msg_names ${name}${part})
      list(APPEND msg_sources ${share_out}/msg/${name}${part}.msg)
    endforeach()
    add_custom_command(
      OUTPUT ${expanded}
      COMMAND ${QOR_ROS_PYTHON} ${QOR_GENACTION} ${CMAKE_CURRENT_SOURCE_DIR}/${a} -o ${share_out}/msg
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${a} ${QOR_GENACTION}
      COMMENT "genaction ${pkg}/${name}"
      VERBATIM)
    configure_file(${a} ${share_out}/action/${name}.action COPYONLY)
  endforeach()

  # Every message sees the package's own folders as its search path, then the
  # packages it depends on.
  list(REMOVE_DUPLICATES msg_dirs)
  set(msg_search)
  foreach(dir ${msg_dirs})
    list(APPEND msg_search -I ${pkg}:${dir})
  endforeach()
  foreach(dep ${Q_DEPENDS})
    find_path(QOR_MSG_DIR_${dep} NAMES package.xml
      PATHS /usr/share/${dep} /opt/ros/noetic/share/${dep}
      PATH_SUFFIXES share/${dep} NO_CACHE)
    if(NOT QOR_MSG_DIR_${dep} OR NOT IS_DIRECTORY ${QOR_MSG_DIR_${dep}}/msg)
      message(FATAL_ERROR "${pkg} needs the message package ${dep} (Debian package ros-<name>, e.g. ros-actionlib-msgs)")
    endif()
    list(APPEND msg_search -I ${dep}:${QOR_MSG_DIR_${dep}}/msg)
  endforeach()

  set(generated)
  set(python_modules)
  foreach(name src IN ZIP_LISTS msg_names msg_sources)
    add_custom_command(
      OUTPUT ${include_out}/${name}.h
      COMMAND ${QOR_ROS_PYTHON} ${QOR_GENCPP_SCRIPT} ${src}
              -p ${pkg} -o ${include_out} -e ${QOR_GENCPP_TEMPLATES} ${msg_search}
      DEPENDS ${msg_sources} ${QOR_GENCPP_TEMPLATES}/msg.h.template
      COMMENT "gencpp ${pkg}/${name}"
      VERBATIM)
    add_custom_command(
      OUTPUT ${python_pkg}/msg/_${name}.py
      COMMAND ${QOR_ROS_PYTHON} ${QOR_GENPY_SCRIPT} ${src}
              -p ${pkg} -o ${python_pkg}/msg ${msg_search}
      DEPENDS ${msg_sources}
      COMMENT "genpy ${pkg}/${name}"
      VERBATIM)
    list(APPEND generated ${include_out}/${name}.h)
    list(APPEND python_modules ${python_pkg}/msg/_${name}.py)
  endforeach()

  # msg/__init__.py imports every generated module found in the folder (so it runs after
  # them); the package itself gets an empty one.
  add_custom_command(
    OUTPUT ${python_pkg}/msg/__init__.py ${python_pkg}/__init__.py
    COMMAND ${QOR_ROS_PYTHON} ${QOR_GENPY_SCRIPT} --initpy -p ${pkg} -o ${python_pkg}/msg
    COMMAND ${CMAKE_COMMAND} -E touch ${python_pkg}/__init__.py
    DEPENDS ${python_modules}
    COMMENT "genpy ${pkg} __init__"
    VERBATIM)
  list(APPEND generated ${python_modules} ${python_pkg}/msg/__init__.py ${python_pkg}/__init__.py)

  configure_file(${Q_PACKAGE_XML} ${share_out}/package.xml COPYONLY)

  add_custom_target(${Q_TARGET}_gen ALL DEPENDS ${generated})

  # C++ users link the target: the generated headers, built before their sources.
  find_package(roscpp REQUIRED)
  add_library(${Q_TARGET} INTERFACE)
  target_include_directories(${Q_TARGET} INTERFACE ${QOR_DEVEL_DIR}/include)
  target_include_directories(${Q_TARGET} SYSTEM INTERFACE ${roscpp_INCLUDE_DIRS})
  add_dependencies(${Q_TARGET} ${Q_TARGET}_gen)

  set_property(GLOBAL APPEND PROPERTY QOR_GENERATED_MSG_PACKAGES ${pkg})
endfunction()
