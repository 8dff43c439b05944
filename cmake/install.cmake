# Install layout: the ROS packages (qornode_arm, qorpkg_arm_msgs and, where the build
# generates it, control_msgs) under one prefix, laid out the way catkin
# lays out an install space, so rosrun, roslaunch, rosmsg and rostopic find them
# once PREFIX/setup.bash is sourced.
#   PREFIX/lib/qornode_arm/{qornode_arm,qorsim_arm,arm_urdf,example_commander.py,trajectory_client.py,arm_monitor.py,
#                           status_guard.py,move_joints.py,qor_ctrl_c.py}
#   PREFIX/share/qornode_arm/{package.xml,launch/*,rviz/*}
#   PREFIX/include/qorpkg_arm_msgs/*.h
#   PREFIX/share/qorpkg_arm_msgs/{package.xml,msg/*.msg}
#   PREFIX/lib/python3/dist-packages/qorpkg_arm_msgs/
#   PREFIX/{include,share,lib/python3/dist-packages}/control_msgs   where generated
#   PREFIX/bin/{qornode_arm,qorsim_arm,arm_urdf}    (also on PATH)
#   PREFIX/setup.bash, PREFIX/.catkin
# Without ROS only the simulator and the robot model writer are installed.
set(QOR_INSTALLED_EXES qorsim_arm arm_urdf)
if(QOR_WITH_ROS)
  list(APPEND QOR_INSTALLED_EXES qornode_arm)
endif()
install(TARGETS ${QOR_INSTALLED_EXES} RUNTIME DESTINATION lib/qornode_arm)
install(TARGETS ${QOR_INSTALLED_EXES} RUNTIME DESTINATION bin)
if(QOR_WITH_ROS)
  install(PROGRAMS examples/example_commander.py examples/trajectory_client.py examples/arm_monitor.py
                 examples/status_guard.py examples/move_joints.py DESTINATION lib/qornode_arm)
  # The examples' Ctrl-C handling, imported from beside them.
  install(FILES examples/qor_ctrl_c.py DESTINATION lib/qornode_arm)
  install(FILES package.xml DESTINATION share/qornode_arm)
  install(DIRECTORY launch/ DESTINATION share/qornode_arm/launch)
  install(DIRECTORY rviz/ DESTINATION share/qornode_arm/rviz)
endif()

# Every message package the build generated (qorpkg_arm_msgs; control_msgs where no
# installed package provides it), each laid out like qorpkg_arm_msgs above; none
# without ROS.
get_property(qor_msg_packages GLOBAL PROPERTY QOR_GENERATED_MSG_PACKAGES)
foreach(pkg IN LISTS qor_msg_packages)
  install(DIRECTORY ${QOR_DEVEL_DIR}/include/${pkg} DESTINATION include OPTIONAL)
  install(DIRECTORY ${QOR_DEVEL_DIR}/share/${pkg} DESTINATION share OPTIONAL)
  install(DIRECTORY ${QOR_DEVEL_DIR}/lib/python3/dist-packages/${pkg}
          DESTINATION lib/python3/dist-packages OPTIONAL
          PATTERN "__pycache__" EXCLUDE)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/cmake/catkin_marker DESTINATION . RENAME .catkin)
install(CODE "
  set(prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(READ \"${PROJECT_SOURCE_DIR}/cmake/setup.bash.in\" text)
  string(REPLACE \"@PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" text \"\${text}\")
  file(WRITE \"\${prefix}/setup.bash\" \"\${text}\")
  message(STATUS \"Installing: \${prefix}/setup.bash\")
")
