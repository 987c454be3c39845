-- Vantorel Manager tools: connect or bridge the selection of one editable object.
macroScript VantorelMaxToolsConnectVertices
	category:"Vantorel Manager"
	internalCategory:"Vantorel Manager"
	buttonText:"连接 / 桥接"
	toolTip:"连接 / 桥接"
	silentErrors:true
	autoUndoEnabled:false
(
	on isEnabled return selection.count == 1 and (subObjectLevel == 1 or subObjectLevel == 2 or subObjectLevel == 4)
	on execute do
	(
		try
		(
			if VantorelMaxBridgeIntegrityAllowed() do VantorelMaxToolsConnectOrBridgeSelection notify:false
		)
		catch
		(
			VantorelMaxToolsNotify "Vantorel Manager 尚未加载完成，请重新打开 3ds Max 后再试。"
		)
	)
)
